// SPDX-License-Identifier: Apache-2.0
// Idle-connection benchmark: what N silent trackers cost the server.
//
// Starts tracker_server in a temporary directory, opens N loopback
// connections that then say nothing (or, with --login, that log in first and
// then say nothing), lets them settle, and measures the CPU time of the
// server's parent and all its children over a fixed interval, their wake-ups,
// and the memory of each child. With --login it then places a command in the
// command files of a few devices and checks that exactly those connections
// receive it, and how fast.
//
//   idle_bench [--connections N] [--login] [--commands K] [--settle S]
//              [--interval S] [--window W] [--server PATH] [--keep-dir]
//              [--baseline]
//
// --baseline measures, instead of the server, N processes that only wake once
// a second: what idle children would cost if each looked at its command file
// every second (the server's fallback when it has no inotify instance).

#include "harness.h"
#include "proc_stats.h"
#include "server_process.h"
#include "tracker_client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef TRACKER_SERVER_PATH
#define TRACKER_SERVER_PATH "tracker_server"
#endif

namespace {

// The first time rule that acts on an idle connection: the server asks for
// a status (it writes to the connection) once the input has been empty for
// more than 300 s; it ends a connection silent for more than 310 s.
constexpr double kStatusRequestSeconds = 300;
constexpr double kCommandTimeout = 2;  // seconds for a command to reach its tracker
constexpr double kCommandGrace = 0.5;  // further wait for stray bytes anywhere
const char *const kCommandLine = "STATUS#\n";

std::string imei_of(int i) { return bench::numbered_imei("86", i); }

// Descriptors of pid that are inotify instances.
int inotify_fds(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    int n = 0;
    char target[256];
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        if (len <= 0)
            continue;
        target[len] = '\0';
        if (strcmp(target, "anon_inode:inotify") == 0)
            n++;
    }
    closedir(d);
    return n;
}

// What idle children that each wake once a second would cost on this
// machine: n processes that wait in ppoll on one socket until the next whole
// second of the wall clock, then wait again. The server's children do this
// only when the parent has no inotify instance to watch the command files.
// Measured the same way as the server.
int run_baseline(int n, double settle, double interval)
{
    // The killed processes come back to this one to be reaped: none is left.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    fflush(stdout);
    pid_t leader = fork();
    if (leader < 0)
        return 1;
    if (leader == 0) {
        setpgid(0, 0);
        for (int i = 0; i < n; i++) {
            int sv[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
                _exit(1);
            pid_t kid = fork();
            if (kid == 0) {
                for (;;) {
                    struct timespec now;
                    clock_gettime(CLOCK_REALTIME, &now);
                    struct timespec left = {0, 1000000000L - now.tv_nsec};
                    struct pollfd p = {sv[0], POLLIN, 0};
                    ppoll(&p, 1, &left, nullptr);
                }
            }
            close(sv[0]);  // the other end stays open in the leader: silent
        }
        for (;;)
            pause();
    }
    setpgid(leader, leader);
    printf("baseline: %d processes that only wake at every whole second\n", n);
    double deadline = bench::now_seconds() + 30;
    while (tracker::children_of(leader).size() < static_cast<size_t>(n) && bench::now_seconds() < deadline)
        bench::sleep_for(0.05);
    bool ok = bench::sleep_for(settle);
    if (ok) {
        bench::Snapshot a = bench::take_snapshot(leader);
        ok = bench::sleep_for(interval);
        bench::Snapshot b = bench::take_snapshot(leader);
        bench::CpuDelta d = bench::cpu_between(a, b, leader);
        double cpu = bench::cpu_seconds(d);
        printf("\n== baseline results ==\n");
        printf("processes measured:          %zu\n", d.processes_both > 0 ? d.processes_both - 1 : 0);
        printf("CPU in total:                %.4f s over %.2f s = %.3f%% of one core\n", cpu, d.seconds_wall,
               100.0 * cpu / d.seconds_wall);
        printf("wake-ups per process:        %.2f per second\n",
               static_cast<double>(d.voluntary) / d.seconds_wall / n);
        printf("CPU per wake-up:             %.1f us\n",
               d.voluntary > 0 ? 1e6 * cpu / static_cast<double>(d.voluntary) : 0.0);
    }
    kill(-leader, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    return ok ? 0 : 1;
}

void print_usage()
{
    printf("usage: idle_bench [--connections N] [--login] [--commands K] [--settle S] [--interval S]\n"
           "                  [--window W] [--server PATH] [--keep-dir] [--baseline] [--metrics]\n");
}

// Reads and discards whatever a connection has pending, without waiting.
// Returns the bytes read; closed is set when the server closed it.
size_t drain(int fd, bool &closed)
{
    size_t total = 0;
    char buf[4096];
    for (int i = 0; i < 64; i++) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0) {
            total += static_cast<size_t>(r);
            continue;
        }
        closed = closed || r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
        break;
    }
    return total;
}

struct CommandCheck {
    size_t sample = 0;
    size_t exact = 0;            // sample connections that got exactly the command, in time
    size_t others_spoke = 0;     // other connections that received anything
    size_t others_closed = 0;
    size_t children_woken = 0;   // children with a wake-up while the command went out
    double max_latency = 0;      // over the exact deliveries, seconds
    double min_latency = 0;
    bench::CpuDelta cpu;
    std::string first_difference;
};

// Appends the command line to the command files of k devices spread over the
// connections (as an operator would, one append each) and reads what every
// connection receives: the k sample connections should each get exactly the
// server command for that line within kCommandTimeout, the others nothing.
CommandCheck check_commands(const tracker::ServerProcess &server, const std::vector<std::unique_ptr<tracker::Client>> &clients,
                            size_t k)
{
    CommandCheck r;
    const std::string expected = tracker::server_command(kCommandLine);
    const size_t n = clients.size();
    k = std::min(k, n);
    r.sample = k;
    std::vector<size_t> picks;
    std::vector<bool> picked(n, false);
    for (size_t j = 0; j < k; j++) {
        picks.push_back(j * n / k);
        picked[picks.back()] = true;
    }
    // Whatever was pending before (nothing, normally) must not count.
    for (auto &c : clients) {
        bool closed = false;
        drain(c->fd(), closed);
    }

    bench::Snapshot a = bench::take_snapshot(server.pid());
    std::vector<double> written_at(k), done_at(k, -1);
    std::vector<std::string> got(k);
    std::vector<bool> ended(k, false);
    for (size_t j = 0; j < k; j++) {
        std::string path = server.path(imei_of(static_cast<int>(picks[j])) + ".command.txt");
        written_at[j] = bench::now_seconds();
        int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && write(fd, kCommandLine, strlen(kCommandLine)) == static_cast<ssize_t>(strlen(kCommandLine));
        if (fd >= 0)
            close(fd);
        if (!ok && r.first_difference.empty())
            r.first_difference = "could not append to " + path + ": " + strerror(errno);
    }

    // The sample's answers, until each is complete or the time is up.
    double end = bench::now_seconds() + kCommandTimeout;
    size_t open_left = k;
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    while (open_left > 0 && bench::now_seconds() < end && !bench::stop_requested()) {
        pfds.clear();
        which.clear();
        for (size_t j = 0; j < k; j++) {
            if (!ended[j]) {
                pfds.push_back({clients[picks[j]]->fd(), POLLIN, 0});
                which.push_back(j);
            }
        }
        if (poll(pfds.data(), pfds.size(), 10) <= 0)
            continue;
        double now = bench::now_seconds();
        for (size_t i = 0; i < pfds.size(); i++) {
            if (!(pfds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            size_t j = which[i];
            char buf[4096];
            ssize_t got_n = recv(pfds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (got_n > 0)
                got[j].append(buf, static_cast<size_t>(got_n));
            bool closed = got_n == 0 || (got_n < 0 && errno != EAGAIN && errno != EINTR);
            if (closed || got[j].size() >= expected.size()) {
                ended[j] = true;
                open_left--;
                if (!closed)
                    done_at[j] = now;
            }
        }
    }

    // Anything more, on the sample or elsewhere, arrives in the grace time.
    bench::sleep_for(kCommandGrace);
    bench::Snapshot b = bench::take_snapshot(server.pid());
    r.cpu = bench::cpu_between(a, b, server.pid());
    for (const auto &[pid, second] : b.procs) {
        auto it = a.procs.find(pid);
        if (pid != server.pid() && it != a.procs.end() && second.voluntary > it->second.voluntary)
            r.children_woken++;
    }
    for (size_t j = 0; j < k; j++) {
        char buf[4096];
        ssize_t more;
        while ((more = recv(clients[picks[j]]->fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0)
            got[j].append(buf, static_cast<size_t>(more));
    }
    for (size_t i = 0; i < n; i++) {
        if (picked[i])
            continue;
        bool closed = false;
        if (drain(clients[i]->fd(), closed) > 0)
            r.others_spoke++;
        if (closed)
            r.others_closed++;
    }

    bool first = true;
    for (size_t j = 0; j < k; j++) {
        if (got[j] == expected && done_at[j] >= 0) {
            double latency = done_at[j] - written_at[j];
            r.max_latency = first ? latency : std::max(r.max_latency, latency);
            r.min_latency = first ? latency : std::min(r.min_latency, latency);
            first = false;
            r.exact++;
        } else if (r.first_difference.empty()) {
            r.first_difference = "connection " + std::to_string(picks[j]) + " got " + std::to_string(got[j].size()) +
                                 " bytes" + (done_at[j] < 0 ? " (incomplete after the wait)" : "") + ": " +
                                 tracker::to_hex(got[j].substr(0, 40)) + "; expected " + tracker::to_hex(expected);
        }
    }
    return r;
}

struct Config {
    int n = 1000;
    bool login = false;
    long commands = 10;
    double settle = 5;
    double interval = 10;
    int window = 4;
    std::string server_path;
    bool keep_dir = false;
    bool baseline = false;
    bool metrics = false;  // TRACKER_METRICS_FILE on
};

// The run's figures, filled by the measuring steps and printed by report.
struct Figures {
    int parent_inotify = 0;
    bool fallback = false;             // the server said it looks once a second
    double t_connect = 0;              // when the first connection was made
    double connected_at = 0;           // when every connection was ready
    bench::CpuDelta setup;             // connecting (and logging in)
    size_t logins_exact = 0;
    bench::Snapshot a;                 // the idle interval's start
    bench::CpuDelta idle;
    uint64_t pss_total = 0, pss_min = UINT64_MAX, pss_max = 0;
    size_t pss_count = 0;
    uint64_t parent_rss = 0, parent_pss = 0;
    size_t spoke = 0, closed = 0;      // connections written to / closed while idle
    bool check_cmd = false;
    CommandCheck cmd;
    std::string ended;
};

// Exit status 2 after a usage line, 0 for --help; -1 when the run goes on.
int read_config(int argc, char **argv, Config &cfg)
{
    bench::Flags flags(argc, argv);
    int status = bench::check_flags(
        flags, {"connections", "login", "commands", "settle", "interval", "window", "server", "keep-dir", "baseline", "metrics"},
        print_usage);
    if (status >= 0)
        return status;
    cfg.n = static_cast<int>(flags.get_long("connections", 1000));
    cfg.login = flags.has("login");
    cfg.commands = flags.get_long("commands", 10);
    cfg.metrics = flags.has("metrics");
    // With the metrics file, the last login's change is written 15 s later:
    // the default settle time lets that write pass before the measuring.
    cfg.settle = flags.get_double("settle", cfg.metrics ? 20 : 5);
    cfg.interval = flags.get_double("interval", 10);
    cfg.window = std::max(1, static_cast<int>(flags.get_long("window", 4)));
    cfg.server_path = flags.get_string("server", TRACKER_SERVER_PATH);
    cfg.keep_dir = flags.has("keep-dir");
    cfg.baseline = flags.has("baseline");
    if (cfg.n <= 0 || cfg.interval <= 0 || cfg.settle < 0 || cfg.commands < 0) {
        print_usage();
        return 2;
    }
    return -1;
}

/* ---- measure */

// Connects (and logs in) every tracker, waits for their children and reads
// the login answers; the server's CPU meanwhile goes to f.setup.
bool connect_all(const Config &cfg, tracker::ServerProcess &server, bench::AcceptCounter &accepted,
                 std::vector<std::unique_ptr<tracker::Client>> &clients, Figures &f)
{
    const int n = cfg.n;
    bench::Snapshot setup_start = bench::take_snapshot(server.pid());
    f.t_connect = bench::now_seconds();
    std::function<std::string(int)> imei;
    if (cfg.login)
        imei = imei_of;
    if (!bench::connect_paced(server, accepted, n, cfg.window, imei, clients))
        return false;

    // Every connection has its child.
    double deadline = bench::now_seconds() + 30;
    size_t children = 0;
    while (bench::now_seconds() < deadline && !bench::stop_requested()) {
        children = tracker::children_of(server.pid()).size();
        if (accepted.count() >= static_cast<size_t>(n) && children >= static_cast<size_t>(n))
            break;
        bench::sleep_for(0.01);
    }
    printf("connected %d in %.1f s; server accepted %zu, children %zu\n", n, bench::now_seconds() - f.t_connect,
           accepted.count(), children);
    if (children < static_cast<size_t>(n)) {
        fprintf(stderr, "only %zu children for %d connections\n", children, n);
        return false;
    }

    // After a login the server answers and, for a tracker without a recent
    // location file, sends the setup commands: read them all (and check them).
    if (cfg.login) {
        double t_login = bench::now_seconds();
        std::string diff;
        f.logins_exact = bench::read_login_answers(clients, 60, diff);
        printf("logins answered exactly (reply + setup commands): %zu of %zu in %.1f s\n", f.logins_exact,
               clients.size(), bench::now_seconds() - t_login);
        if (!diff.empty())
            printf("  %s\n", diff.c_str());
    }

    // What setting up the connections cost the server (children counted
    // from their start).
    f.setup = bench::cpu_between(setup_start, bench::take_snapshot(server.pid()), server.pid());
    printf("server CPU while connecting%s: %.2f s over %.1f s (parent %.2f s); %.1f wake-ups per child\n",
           cfg.login ? " and logging in" : "", bench::cpu_seconds(f.setup), f.setup.seconds_wall,
           f.setup.parent_cpu_seconds, static_cast<double>(f.setup.voluntary - f.setup.parent_voluntary) / n);
    f.connected_at = bench::now_seconds();
    return true;
}

// Memory: proportional set size of each child (shared pages split among
// the processes that share them), and the parent's resident set.
void measure_memory(const std::vector<pid_t> &kids, pid_t server_pid, Figures &f)
{
    for (pid_t k : kids) {
        uint64_t kb;
        if (bench::read_pss_kb(k, kb)) {
            f.pss_total += kb;
            f.pss_min = std::min(f.pss_min, kb);
            f.pss_max = std::max(f.pss_max, kb);
            f.pss_count++;
        }
    }
    bench::read_rss_kb(server_pid, f.parent_rss);
    bench::read_pss_kb(server_pid, f.parent_pss);
}

// Settles, then measures the idle interval and the memory afterwards.
bool measure_idle(const Config &cfg, const tracker::ServerProcess &server, Figures &f)
{
    // The first connection was made at t_connect; its status request falls due
    // 300 s later.
    if (f.connected_at - f.t_connect + cfg.settle + cfg.interval + kCommandTimeout + 10 > kStatusRequestSeconds)
        printf("warning: the run reaches the server's status request after %.0f s of silence: connections will "
               "be written to\n",
               kStatusRequestSeconds);
    if (!bench::sleep_for(cfg.settle))
        return false;

    std::vector<pid_t> kids = tracker::children_of(server.pid());
    printf("measuring for %.1f s...\n", cfg.interval);
    f.a = bench::take_snapshot(server.pid());
    if (!bench::sleep_for(cfg.interval))
        return false;
    bench::Snapshot b = bench::take_snapshot(server.pid());
    f.idle = bench::cpu_between(f.a, b, server.pid());
    measure_memory(kids, server.pid(), f);
    return true;
}

/* ---- check */

// Did the server say anything or close a connection while idle?
void check_silence(const std::vector<std::unique_ptr<tracker::Client>> &clients, Figures &f)
{
    for (auto &c : clients) {
        pollfd p{c->fd(), POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char buf[1];
            ssize_t r = recv(c->fd(), buf, 1, MSG_PEEK | MSG_DONTWAIT);
            if (r > 0)
                f.spoke++;
            else
                f.closed++;
        }
    }
}

/* ---- report */

// Prints the figures; returns whether the run was valid and the command path passed.
bool report(const Config &cfg, const Figures &f)
{
    const int n = cfg.n;
    const bench::CpuDelta &d = f.idle;
    size_t measured = d.processes_both > 0 ? d.processes_both - 1 : 0;
    bool valid = f.ended.empty() && measured == static_cast<size_t>(n) && d.processes_gone == 0;
    double cpu = bench::cpu_seconds(d);
    double pct = 100.0 * cpu / d.seconds_wall;
    double setup_cpu = bench::cpu_seconds(f.setup);
    double setup_child_wakeups = static_cast<double>(f.setup.voluntary - f.setup.parent_voluntary) / n;
    printf("\n== idle benchmark results (%s) ==\n", cfg.login ? "logged in" : "not logged in");
    printf("connections:                 %d (children measured: %zu, ended during the interval: %zu)\n", n,
           measured, d.processes_gone);
    if (!f.ended.empty())
        printf("THE SERVER ENDED DURING THE RUN: %s\n", f.ended.c_str());
    printf("parent's inotify instances:  %d%s\n", f.parent_inotify,
           f.parent_inotify > 0 ? " (command-file changes are signalled to the children concerned)"
                                : " (logged-in children look at their command file once a second)");
    printf("interval:                    %.2f s (starting %.1f s after the last connection was ready)\n",
           d.seconds_wall, f.a.at - f.connected_at);
    printf("server CPU (parent+children): %.4f s = %.3f%% of one core   [utime+stime ticks: %.2f s = %.2f%%]\n", cpu,
           pct, d.cpu_seconds_ticks, 100.0 * d.cpu_seconds_ticks / d.seconds_wall);
    printf("  of which parent:           %.4f s, %.2f wake-ups per second\n", d.parent_cpu_seconds,
           static_cast<double>(d.parent_voluntary) / d.seconds_wall);
    printf("CPU per connection:          %.2f us per second = %.5f%% of one core\n", 1e6 * cpu / d.seconds_wall / n,
           pct / n);
    printf("wake-ups per child:          %.3f per second (voluntary context switches; involuntary %.3f/s)\n",
           static_cast<double>(d.voluntary - d.parent_voluntary) / d.seconds_wall / n,
           static_cast<double>(d.involuntary) / d.seconds_wall / n);
    if (d.voluntary > 0)
        printf("CPU per wake-up:             %.1f us\n", 1e6 * cpu / static_cast<double>(d.voluntary));
    else
        printf("CPU per wake-up:             - (no wake-ups)\n");
    if (f.pss_count > 0)
        printf("PSS per child:               average %.1f kB (min %llu, max %llu), total %.1f MB over %zu children\n",
               static_cast<double>(f.pss_total) / static_cast<double>(f.pss_count),
               static_cast<unsigned long long>(f.pss_min), static_cast<unsigned long long>(f.pss_max),
               static_cast<double>(f.pss_total) / 1024.0, f.pss_count);
    printf("parent:                      RSS %llu kB, PSS %llu kB\n", static_cast<unsigned long long>(f.parent_rss),
           static_cast<unsigned long long>(f.parent_pss));
    printf("setup%s:  server CPU %.2f s for %d trackers (%.0f us each), %.1f wake-ups per child\n",
           cfg.login ? " (connect + login)" : " (connect)      ", setup_cpu, n, 1e6 * setup_cpu / n,
           setup_child_wakeups);
    if (cfg.login)
        printf("logins answered exactly:     %zu of %d\n", f.logins_exact, n);
    printf("connections the server wrote to / closed while idle: %zu / %zu\n", f.spoke, f.closed);
    bool cmd_ok = true;
    if (f.check_cmd) {
        const CommandCheck &cmd = f.cmd;
        cmd_ok = cmd.exact == cmd.sample && cmd.others_spoke == 0 && cmd.others_closed == 0;
        printf("command \"STATUS#\":           delivered exactly to %zu of %zu devices within %.0f s", cmd.exact,
               cmd.sample, kCommandTimeout);
        if (cmd.exact > 0)
            printf(", latency %.1f ms max (min %.1f ms)", 1e3 * cmd.max_latency, 1e3 * cmd.min_latency);
        printf("\n");
        if (!cmd.first_difference.empty())
            printf("  %s\n", cmd.first_difference.c_str());
        printf("  other connections that received anything / were closed: %zu / %zu\n", cmd.others_spoke,
               cmd.others_closed);
        printf("  server CPU meanwhile:      %.2f ms over %.2f s (parent %.2f ms); children that woke: %zu\n",
               1e3 * bench::cpu_seconds(cmd.cpu), cmd.cpu.seconds_wall, 1e3 * cmd.cpu.parent_cpu_seconds,
               cmd.children_woken);
        printf("  command path: %s\n", cmd_ok ? "PASS" : "FAIL");
    }
    if (!valid)
        printf("goal: not measured: the server or some of its children ended before the interval was over\n");
    else
        printf("goal: %d idle connections under 1%% of one core in total: %s (%.3f%%)\n", n,
               pct < 1.0 ? "PASS" : "FAIL", pct);
    return valid && cmd_ok;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Config cfg;
    int status = read_config(argc, argv, cfg);
    if (status >= 0)
        return status;
    const int n = cfg.n;
    bench::install_stop_handlers();
    if (cfg.baseline) {
        bench::raise_nofile_limit(static_cast<uint64_t>(2 * n) + 64);
        return run_baseline(n, cfg.settle, cfg.interval);
    }

    printf("idle benchmark: %d connections, %s, settle %.1f s, interval %.1f s\n", n,
           cfg.login ? "each logged in (command file watched)" : "silent from the start (not logged in)",
           cfg.settle, cfg.interval);

    // Each connection is a descriptor here; the server's processes each hold
    // a few of their own.
    uint64_t want_fds = static_cast<uint64_t>(n) + 64;
    uint64_t nofile = bench::raise_nofile_limit(want_fds);
    printf("open-file limit: %llu (needed about %llu)\n", static_cast<unsigned long long>(nofile),
           static_cast<unsigned long long>(want_fds));
    if (nofile < want_fds) {
        fprintf(stderr, "open-file limit too low for %d connections\n", n);
        return 1;
    }

    // With --metrics the parent writes its metrics file 15 s after a count
    // changed, as by default: the logins' last write falls in the settle
    // time or early in the interval, and then nothing changes.
    std::vector<std::pair<std::string, std::string>> env;
    if (cfg.metrics) {
        env = {{"TRACKER_METRICS_FILE", "tracker_server.prom"}};
        printf("metrics file on, written 15 s after a change\n");
    }
    std::unique_ptr<tracker::ServerProcess> server = bench::start_server(cfg.server_path, {}, cfg.keep_dir, env);
    if (!server)
        return 1;
    printf("server pid %d on port %d, working directory %s\n", static_cast<int>(server->pid()), server->port(),
           server->dir().c_str());

    Figures f;
    // The parent holds the one inotify instance that watches every logged-in
    // device's command file; without it each logged-in child looks at its
    // file once a second (and the server says so at start).
    f.parent_inotify = inotify_fds(server->pid());
    f.fallback = server->stderr_text().find("no inotify instance") != std::string::npos;
    printf("inotify instances held by the server's parent: %d%s\n", f.parent_inotify,
           f.fallback ? " (the server fell back to looking at command files once a second)" : "");

    bench::AcceptCounter accepted(*server);
    std::vector<std::unique_ptr<tracker::Client>> clients;
    if (!connect_all(cfg, *server, accepted, clients, f) || !measure_idle(cfg, *server, f))
        return 1;
    check_silence(clients, f);

    // The command path, end to end, for a sample of the devices.
    f.check_cmd = cfg.login && cfg.commands > 0 && bench::how_it_ended(*server).empty();
    if (f.check_cmd) {
        printf("placing \"STATUS#\" in the command files of %ld devices...\n", std::min<long>(cfg.commands, n));
        f.cmd = check_commands(*server, clients, static_cast<size_t>(cfg.commands));
    }
    f.ended = bench::how_it_ended(*server);
    if (cfg.metrics) {
        std::string text = server->read_file("tracker_server.prom");
        size_t at = text.find("\ntracker_connections ");
        printf("metrics file: %s\n", at == std::string::npos ? "missing"
                                                               : text.substr(at + 1, text.find('\n', at + 1) - at - 1).c_str());
    }

    bool ok = report(cfg, f);
    // Closing the server first spares its children the work of ending orderly.
    server->stop();
    clients.clear();
    return ok ? 0 : 1;
}
