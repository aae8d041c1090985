// SPDX-License-Identifier: Apache-2.0
// tracker_sim: simulated trackers against a tracker server, for trying a
// deployment without hardware. Command line, signals and the summary line.
#include "sim_fleet.h"
#include "sim_route.h"
#include "sim_summary.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Reads the options, resolves the server, makes sure of enough descriptors, then runs a fleet from
// a single loop in main. Each turn takes the time, asks the fleet to stop if a signal or the
// duration calls for it, does one pass, and waits with the stop signals let through. The signal
// handler only counts requests, so the work of stopping stays in the loop. Fault and progress
// lines share standard error, and Output remembers whether a progress line has to be wiped first.
constexpr const char *kUsage = "usage: tracker_sim [--host H] [--port P] [--trackers N] [--interval S] "
                               "[--route FILE] [--duration S] [--imei-base HEX16] [--storm S]\n";
constexpr char kHelp[] =
    "Plays trackers against a tracker server: each logs in, reports its position\n"
    "along a route, sends status packets and alarms, and answers every command.\n"
    "\n"
    "  --host H          the server: an address or a name (default 127.0.0.1)\n"
    "  --port P          the server's port (default 9000)\n"
    "  --trackers N      trackers, one connection each (default 1)\n"
    "  --interval S      seconds between a tracker's location reports, fractions\n"
    "                    allowed; 0: log in and answer commands only (default 10)\n"
    "  --route FILE      a GPX file or a CSV file of latitude,longitude lines\n"
    "                    (default: a loop of 1.5 km radius)\n"
    "  --duration S      run this long, then end in order (default: until\n"
    "                    interrupted)\n"
    "  --imei-base HEX16 IMEI of the first tracker; the others count up from it\n"
    "                    (default 0350000000000000)\n"
    "  --storm S         every S seconds every tracker drops its connection and\n"
    "                    reconnects at once (default: never)\n"
    "  -h, --help        print this help and exit\n"
    "      --version     print the program's name and version and exit\n";
constexpr uint64_t kDefaultImeiBase = 0x0350000000000000ull;
constexpr uint32_t kTrackersMax = 1000000;
constexpr double kSecondsMax = 1e7;
constexpr int64_t kTerminalLineMs = 500;  // progress line redrawn in place
constexpr int64_t kPlainLineMs = 10000;   // a plain line otherwise
constexpr int kFdsSpare = 32;             // beyond one per tracker

// A count rather than a flag: the first request ends the run in order, and a second makes the loop
// give up waiting.
volatile sig_atomic_t g_stop_requests = 0;

void on_stop_signal(int) { g_stop_requests = g_stop_requests + 1; }

// Zero in duration_s and storm_s means not given; parse_seconds refuses a typed 0 for both, so the
// two cannot be confused. An empty route selects the built-in loop.
struct Options {
    std::string host = "127.0.0.1";
    std::string port = "9000";
    uint32_t trackers = 1;
    double interval_s = 10;
    std::string route;
    double duration_s = 0;
    uint64_t imei_base = kDefaultImeiBase;
    double storm_s = 0;
};

bool parse_seconds(const char *s, bool zero_ok, double &out)
{
    char *end = nullptr;
    errno = 0;
    double v = strtod(s, &end);
    // end == s catches empty input, and *end catches trailing text such as 5s. strtod also accepts
    // inf and nan, which the finite test refuses. On a failure out keeps its old value.
    if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v) || v < 0 || v > kSecondsMax || (v == 0 && !zero_ok))
        return false;
    out = v;
    return true;
}

bool parse_count(const char *s, uint32_t &out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    // strtoull takes a minus sign and wraps the value instead of failing, so the sign is tested
    // apart.
    if (errno != 0 || end == s || *end != '\0' || s[0] == '-' || v == 0 || v > kTrackersMax)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool parse_imei(const char *s, uint64_t &out)
{
    // 16 digits fill the 64 bits exactly, so no digit is shifted out below, and leading zeros have
    // to be typed.
    if (strlen(s) != 16)
        return false;
    uint64_t v = 0;
    for (const char *p = s; *p != '\0'; p++) {
        int d = *p >= '0' && *p <= '9' ? *p - '0' : *p >= 'A' && *p <= 'F' ? *p - 'A' + 10
                                                   : *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
                                                                           : -1;
        if (d < 0)
            return false;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    out = v;
    return true;
}

bool parse_port(const char *s)
{
    char *end = nullptr;
    unsigned long v = strtoul(s, &end, 10);
    // Only a verdict is returned, as the text itself goes to the resolver. An overflowing number
    // comes back as ULONG_MAX and fails the range.
    return end != s && *end == '\0' && s[0] != '-' && s[0] != '+' && v >= 1 && v <= 65535;
}

// Returns 0 when the options are usable, else the exit status (usage printed).
int parse_options(int argc, char **argv, Options &o)
{
    for (int i = 1; i < argc; i++) {
        std::string name = argv[i];
        std::string value;
        size_t eq = name.find('=');
        bool has_value = false;
        // Splits --port=9000 at the first equal sign, so a later one, as in a file name, stays in
        // the value.
        if (name.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            fputs(kUsage, stdout);
            fputs(kHelp, stdout);
            // Negative means done without error: main turns it into exit status 0, while 0 from
            // here means go on.
            return -1;
        }
        if (name == "--version") {
            printf("tracker_sim %s\n", GATEWAY_VERSION);
            return -1;
        }
        static const char *const known[] = {"--host",     "--port",      "--trackers",  "--interval",
                                            "--route",    "--duration",  "--imei-base", "--storm"};
        bool is_known = false;
        for (const char *k : known)
            is_known = is_known || name == k;
        // Tested before a value is taken, so a mistyped last option is reported as unknown and not
        // as lacking its value.
        if (!is_known) {
            fprintf(stderr, "tracker_sim: unknown argument: %s\n", argv[i]);
            fputs(kUsage, stderr);
            return 2;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                fprintf(stderr, "tracker_sim: %s needs a value\n", name.c_str());
                fputs(kUsage, stderr);
                return 2;
            }
            value = argv[++i];
        }
        const char *v = value.c_str();
        bool ok = true;
        if (name == "--host") {
            ok = !value.empty();
            o.host = value;
        } else if (name == "--port") {
            ok = parse_port(v);
            o.port = value;
        } else if (name == "--trackers") {
            ok = parse_count(v, o.trackers);
        } else if (name == "--interval") {
            ok = parse_seconds(v, true, o.interval_s);
        } else if (name == "--route") {
            ok = !value.empty();
            o.route = value;
        } else if (name == "--duration") {
            ok = parse_seconds(v, false, o.duration_s);
        } else if (name == "--imei-base") {
            ok = parse_imei(v, o.imei_base);
        } else if (name == "--storm") {
            ok = parse_seconds(v, false, o.storm_s);
        }
        if (!ok) {
            fprintf(stderr, "tracker_sim: bad value for %s: %s\n", name.c_str(), v);
            fputs(kUsage, stderr);
            return 2;
        }
    }
    // The last IMEI is base + trackers - 1. Comparing with the maximum less that distance avoids
    // an overflow in the sum, and trackers is at least 1, so the subtraction does not wrap. The
    // test waits until the options are all read, as they come in any order.
    if (o.imei_base > UINT64_MAX - (o.trackers - 1)) {
        fprintf(stderr, "tracker_sim: bad value for --imei-base: %016" PRIX64 " leaves no room for %" PRIu32
                        " trackers\n", o.imei_base, o.trackers);
        fputs(kUsage, stderr);
        return 2;
    }
    return 0;
}

bool resolve(const Options &o, SimFleetConfig &cfg)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is a number already, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *res = nullptr;
    int r = getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res);
    if (r != 0 || res == nullptr) {
        fprintf(stderr, "tracker_sim: cannot resolve %s: %s\n", o.host.c_str(), gai_strerror(r));
        return false;
    }
    // The server listens on IPv4 unless told otherwise (TRACKER_LISTEN): a
    // name with both kinds of address (such as localhost) is reached over
    // IPv4; an IPv6 address given as such is reached over IPv6.
    const addrinfo *use = res;
    for (const addrinfo *a = res; a != nullptr; a = a->ai_next)
        if (a->ai_family == AF_INET) {
            use = a;
            break;
        }
    // Copied out before the list that holds the address is freed.
    memcpy(&cfg.addr, use->ai_addr, use->ai_addrlen);
    cfg.addr_len = use->ai_addrlen;
    freeaddrinfo(res);
    return true;
}

bool enough_descriptors(uint32_t trackers)
{
    rlimit rl{};
    // A limit that cannot be read is no reason to refuse the run.
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return true;
    // 1000 trackers ask for 1032 descriptors.
    rlim_t want = static_cast<rlim_t>(trackers) + kFdsSpare;
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        // A process without privileges may raise its soft limit up to the hard one, so a hard
        // limit below the wish is used as far as it goes.
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= want ? want : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        // Read back, so the test below sees what is in force even when the change was refused.
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < want) {
        fprintf(stderr, "tracker_sim: open-file limit %llu is too low for %" PRIu32 " trackers\n",
                static_cast<unsigned long long>(rl.rlim_cur), trackers);
        return false;
    }
    return true;
}

int64_t monotonic_ms()
{
    timespec ts;
    // This clock does not jump when the wall time is set, so intervals and the duration hold; the
    // fleet gets the wall time separately from time().
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* ---- output on stderr */

struct Output {
    bool terminal = false;
    bool line_shown = false;  // a progress line stands on the terminal
};

// A fault line: on a terminal, it takes the progress line's place first.
void write_fault_line(void *ctx, const char *text)
{
    Output &out = *static_cast<Output *>(ctx);
    if (out.terminal && out.line_shown)
        fputs("\r\x1b[K", stderr);
    out.line_shown = false;
    fputs(text, stderr);
}

void write_progress(Output &out, const SimCounters &c, int64_t elapsed_s)
{
    char line[512];
    size_t n = sim_summary_line(c, elapsed_s, false, line, sizeof line);
    if (!out.terminal) {
        fputs(line, stderr);
        return;
    }
    // Cut to the terminal's width, so the line never wraps and \r can
    // always take it back.
    if (n > 0)
        line[--n] = '\0';
    winsize ws{};
    // At 80 columns a text of 80 or more characters is cut to 79, which leaves the last column
    // empty.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && n >= ws.ws_col)
        line[ws.ws_col - 1] = '\0';
    fprintf(stderr, "\r%s\x1b[K", line);
    out.line_shown = true;
}

} // namespace

int main(int argc, char **argv)
{
    Options o;
    int status = parse_options(argc, argv, o);
    if (status != 0)
        return status < 0 ? 0 : status;

    SimRoute route;
    char err[512];
    if (!o.route.empty()) {
        if (!sim_route_load(o.route.c_str(), route, err, sizeof err)) {
            fprintf(stderr, "tracker_sim: %s\n", err);
            return 1;
        }
    } else {
        sim_route_loop(route, kSimLoopLat, kSimLoopLon, kSimLoopRadius_m, kSimLoopPoints);
    }

    SimFleetConfig cfg;
    if (!resolve(o, cfg) || !enough_descriptors(o.trackers))
        return 1;
    cfg.trackers = o.trackers;
    cfg.imei_base = o.imei_base;
    cfg.interval_ms = static_cast<int64_t>(std::llround(o.interval_s * 1000));
    cfg.storm_ms = static_cast<int64_t>(std::llround(o.storm_s * 1000));
    // The process id is mixed in so that two runs started within the same second get different
    // seeds.
    cfg.seed = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(time(nullptr));
    // A pointer, not a copy: route has to outlive the fleet's use of it, and as a local of main it
    // does.
    cfg.route = &route;

    // Stop signals stay blocked except while the loop waits, so none falls
    // between the check and the wait.
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a connection the server has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stops, waiting_mask;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &waiting_mask);
    // The mask saved above may have had these blocked by whoever started the program, so they are
    // removed from it explicitly.
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGTERM);

    Output out;
    out.terminal = isatty(STDERR_FILENO) == 1;
    setvbuf(stderr, nullptr, _IOLBF, 0);

    static SimFleet fleet;
    fleet.log.line = write_fault_line;
    fleet.log.ctx = &out;
    snprintf(fleet.log.where, sizeof fleet.log.where, "%s port %s", o.host.c_str(), o.port.c_str());
    const int64_t start = monotonic_ms();
    if (!sim_fleet_open(fleet, cfg, start, err, sizeof err)) {
        fprintf(stderr, "tracker_sim: %s\n", err);
        return 1;
    }

    const int64_t line_every = out.terminal ? kTerminalLineMs : kPlainLineMs;
    // Without a duration the end is INT64_MAX, which the clock does not reach, so the loop needs
    // no separate case.
    const int64_t end_at = o.duration_s > 0 ? start + static_cast<int64_t>(std::llround(o.duration_s * 1000)) : INT64_MAX;
    int64_t next_line = start + line_every;
    int64_t stopped_at = 0;
    for (;;) {
        int64_t now = monotonic_ms();
        if (!fleet.stopping && (g_stop_requests > 0 || now >= end_at)) {
            sim_fleet_stop(fleet, now);
            // Kept for the summary, so its elapsed time covers the run and not the wait for the
            // connections to end.
            stopped_at = now;
        }
        int64_t next = sim_fleet_pass(fleet, now, static_cast<int64_t>(time(nullptr)));
        // A second signal ends the wait for the server's side.
        if (sim_fleet_finished(fleet) || g_stop_requests > 1)
            break;
        if (!fleet.stopping && now >= next_line) {
            write_progress(out, fleet.counters, (now - start) / 1000);
            // Advances from the planned time to keep the rhythm; after a long stall it restarts
            // from now rather than printing a burst of lines.
            next_line += line_every;
            if (next_line <= now)
                next_line = now + line_every;
        }
        int64_t until = next < next_line ? next : next_line;
        if (!fleet.stopping && end_at < until)
            until = end_at;
        int64_t wait = until - now;
        sim_fleet_wait(fleet, static_cast<int>(wait < 0 ? 0 : wait > 60000 ? 60000 : wait), &waiting_mask);
    }
    sim_fleet_close(fleet);

    // The summary takes connected and logged_in from at_stop and the other counters as they stand
    // after the close.
    SimCounters final_counts = fleet.counters;
    final_counts.connected = fleet.at_stop.connected;
    final_counts.logged_in = fleet.at_stop.logged_in;
    char line[512];
    sim_summary_line(final_counts, (stopped_at - start) / 1000, true, line, sizeof line);
    if (out.terminal && out.line_shown)
        fputs("\r\x1b[K", stderr);
    fputs(line, stderr);
    return 0;
}
