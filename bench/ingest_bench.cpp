// SPDX-License-Identifier: Apache-2.0
// Ingest benchmark: how many location reports per second the server stores
// durably.
//
// N trackers log in with distinct IMEIs; then each sends M location reports
// (protocol 0x12) as fast as the server takes them, all trackers at once from
// one thread that writes to whichever socket has room. The clock runs from the
// first byte sent until every location file holds all M lines. Then every
// stored line is checked against the exact text it must have, in order.
//
//   ingest_bench [--trackers N] [--reports M] [--timeout S] [--strace]
//                [--server PATH] [--keep-dir] [--compare PATH] [--rounds R]
//
// --compare runs the same ingest R times (default 5) with each of two
// servers, alternating, and prints both rates and their ratio: the built
// server against PATH. Built beside this benchmark,
// tracker_server_no_rename_check is the server without the look at each
// device file's name before an append (the rotation check), so
//   ingest_bench --compare bench/tracker_server_no_rename_check
// weighs that check.
//
// --strace runs the server under `strace -f -c` and prints its system-call
// summary (counts per report); the speed figures of such a run are not
// representative.

#include "ZR12_packet.h"
#include "files.h"
#include "harness.h"
#include "proc_stats.h"
#include "server_process.h"
#include "tracker_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef TRACKER_SERVER_PATH
#define TRACKER_SERVER_PATH "tracker_server"
#endif

namespace {

std::string imei_of(int i) { return bench::numbered_imei("35", i); }

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Tracker {
    std::string out;       // every report, as one byte stream
    size_t sent = 0;
    std::string gps_path;
    std::string log_path;
    off_t expected_size = 0;
    double done_at = -1;   // seconds after the first send when the file was complete
};

void print_usage()
{
    printf("usage: ingest_bench [--trackers N] [--reports M] [--timeout S] [--strace] [--server PATH] [--keep-dir] "
           "[--compare PATH] [--rounds R]\n");
}

// Prints the strace summary and the calls per report that matter here.
void report_strace(const std::string &path, long reports, int trackers)
{
    std::string text = tracker::read_file(path);
    if (text.empty()) {
        printf("no strace summary was written (%s)\n", path.c_str());
        return;
    }
    printf("\n== system calls of the server (parent and children), strace -f -c ==\n%s", text.c_str());
    printf("per report (%ld reports; the counts also hold %d logins and their ends):\n", reports, trackers);
    for (const char *name : {"fdatasync", "fsync", "write", "ppoll", "read", "openat", "memmove"}) {
        // Lines look like: "% time  seconds  usecs/call  calls  errors syscall".
        size_t at = 0;
        while ((at = text.find(name, at)) != std::string::npos) {
            size_t line_start = text.rfind('\n', at);
            line_start = line_start == std::string::npos ? 0 : line_start + 1;
            size_t line_end = text.find('\n', at);
            std::string line = text.substr(line_start, line_end - line_start);
            at = line_end;
            // The name must be the last word of the line.
            if (line.size() < strlen(name) || line.compare(line.size() - strlen(name), strlen(name), name) != 0)
                continue;
            double pct = 0, seconds = 0;
            long usecs = 0, calls = 0;
            if (sscanf(line.c_str(), "%lf %lf %ld %ld", &pct, &seconds, &usecs, &calls) == 4)
                printf("  %-10s %.2f calls per report, %ld us per call (under tracing)\n", name,
                       static_cast<double>(calls) / static_cast<double>(reports), usecs);
        }
    }
}

struct Config {
    int n = 100;
    int m = 200;
    double timeout = 120;
    bool traced = false;
    std::string server_path;
    bool keep_dir = false;
    std::string compare_path;  // a second server, run alternately with the first
    int rounds = 5;
};

// Exit status 2 after a usage line, 0 for --help; -1 when the run goes on.
int read_config(int argc, char **argv, Config &cfg)
{
    bench::Flags flags(argc, argv);
    int status =
        bench::check_flags(flags, {"trackers", "reports", "timeout", "strace", "server", "keep-dir", "compare", "rounds"},
                           print_usage);
    if (status >= 0)
        return status;
    cfg.n = static_cast<int>(flags.get_long("trackers", 100));
    cfg.m = static_cast<int>(flags.get_long("reports", 200));
    cfg.timeout = flags.get_double("timeout", 120);
    cfg.traced = flags.has("strace");
    cfg.server_path = flags.get_string("server", TRACKER_SERVER_PATH);
    cfg.keep_dir = flags.has("keep-dir");
    cfg.compare_path = flags.get_string("compare", "");
    // The server starts in a directory of its own: a relative path would not lead to it.
    if (!cfg.compare_path.empty()) {
        char *full = realpath(cfg.compare_path.c_str(), nullptr);
        if (full != nullptr) {
            cfg.compare_path = full;
            free(full);
        }
    }
    cfg.rounds = static_cast<int>(flags.get_long("rounds", 5));
    if (cfg.n <= 0 || cfg.m <= 0 || cfg.timeout <= 0 || cfg.rounds <= 0 || (cfg.traced && !cfg.compare_path.empty())) {
        print_usage();
        return 2;
    }
    return -1;
}

// What the run measured, and what the check of the stored lines found.
struct Figures {
    double wall = 0;
    bench::CpuDelta cpu;
    size_t unexpected_bytes = 0;
    size_t incomplete = 0;
    long good = 0, bad = 0, missing = 0;
    std::string first_bad;
    off_t log_bytes = 0, gps_bytes = 0;
    std::string ended;
};

/* ---- measure */

// Writes whatever the sockets take, and watches the location files grow. A
// file counts as complete when it has its full size; its content is checked
// after the run.
void measure(const Config &cfg, const tracker::ServerProcess &server,
             const std::vector<std::unique_ptr<tracker::Client>> &clients, std::vector<Tracker> &trackers, Figures &f)
{
    const int n = cfg.n;
    bench::Snapshot before = bench::take_snapshot(server.pid());
    const double t0 = bench::now_seconds();
    const double deadline = t0 + cfg.timeout;
    size_t unsent = static_cast<size_t>(n);
    size_t incomplete = static_cast<size_t>(n);
    double next_check = t0;
    std::vector<pollfd> pfds;
    while (incomplete > 0 && bench::now_seconds() < deadline && !bench::stop_requested()) {
        pfds.clear();
        for (int t = 0; t < n; t++) {
            const Tracker &tr = trackers[static_cast<size_t>(t)];
            short events = POLLIN;
            if (tr.sent < tr.out.size())
                events |= POLLOUT;
            pfds.push_back({clients[static_cast<size_t>(t)]->fd(), events, 0});
        }
        // While everything is sent, this is only a pause between checks.
        poll(pfds.data(), pfds.size(), unsent > 0 ? 5 : 2);
        for (int t = 0; t < n; t++) {
            Tracker &tr = trackers[static_cast<size_t>(t)];
            const pollfd &p = pfds[static_cast<size_t>(t)];
            if (p.revents & POLLIN) {
                char buf[4096];
                ssize_t r = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0)
                    f.unexpected_bytes += static_cast<size_t>(r);
            }
            if ((p.revents & POLLOUT) && tr.sent < tr.out.size()) {
                ssize_t w = send(p.fd, tr.out.data() + tr.sent, tr.out.size() - tr.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w > 0) {
                    tr.sent += static_cast<size_t>(w);
                    if (tr.sent == tr.out.size())
                        unsent--;
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    fprintf(stderr, "tracker %d: send failed: %s\n", t, strerror(errno));
                    tr.sent = tr.out.size();
                    unsent--;
                }
            }
        }
        double now = bench::now_seconds();
        if (now >= next_check) {
            // Checking every few milliseconds keeps this process's share of the
            // two cores small while the server works.
            next_check = now + 0.005;
            for (Tracker &tr : trackers) {
                if (tr.done_at >= 0)
                    continue;
                if (file_size(tr.gps_path) >= tr.expected_size) {
                    tr.done_at = now - t0;
                    incomplete--;
                }
            }
        }
    }
    f.wall = bench::now_seconds() - t0;
    f.incomplete = incomplete;
    // The children are sampled before the connections close, so their CPU is
    // still readable.
    bench::Snapshot after = bench::take_snapshot(server.pid());
    f.cpu = bench::cpu_between(before, after, server.pid());
}

/* ---- check */

// Every line, whole and in order.
void check_lines(const Config &cfg, const std::vector<Tracker> &trackers, Figures &f)
{
    const int m = cfg.m;
    for (const Tracker &tr : trackers) {
        std::string text = tracker::read_file(tr.gps_path);
        f.gps_bytes += static_cast<off_t>(text.size());
        off_t ls = file_size(tr.log_path);
        f.log_bytes += ls > 0 ? ls : 0;
        size_t pos = 0;
        for (int i = 0; i < m; i++) {
            std::string want = tracker::numbered_location_line(i);
            if (pos >= text.size()) {
                f.missing += m - i;
                break;
            }
            size_t nl = text.find('\n', pos);
            std::string got = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos + 1);
            if (got == want) {
                f.good++;
            } else {
                f.bad++;
                if (f.first_bad.empty())
                    f.first_bad = tr.gps_path.substr(tr.gps_path.rfind('/') + 1) + " line " +
                                  std::to_string(i + 1) + ": got \"" + got + "\", expected \"" + want + "\"";
            }
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        if (pos < text.size()) {
            f.bad++;
            if (f.first_bad.empty())
                f.first_bad = tr.gps_path + ": extra bytes after line " + std::to_string(m);
        }
    }
}

/* ---- report */

void report(const Config &cfg, const std::vector<Tracker> &trackers, const Figures &f)
{
    const int n = cfg.n, m = cfg.m;
    const long total = static_cast<long>(n) * m;
    const bench::CpuDelta &d = f.cpu;
    std::vector<double> done;
    for (const Tracker &tr : trackers)
        if (tr.done_at >= 0)
            done.push_back(tr.done_at);
    std::sort(done.begin(), done.end());
    double cpu = bench::cpu_seconds(d);
    double rate = static_cast<double>(f.good) / f.wall;

    printf("\n== ingest benchmark results%s ==\n", cfg.traced ? " (under strace: speed not representative)" : "");
    printf("reports sent:                %ld (%d trackers x %d), %zu bytes each on the wire\n", total, n, m,
           trackers[0].out.size() / static_cast<size_t>(m));
    printf("stored and exact:            %ld lines; wrong %ld, missing %ld%s\n", f.good, f.bad, f.missing,
           f.incomplete > 0 ? " (timed out)" : "");
    if (!f.first_bad.empty())
        printf("  first wrong line: %s\n", f.first_bad.c_str());
    printf("wall time:                   %.3f s (first byte sent to every location file complete)\n", f.wall);
    printf("reports stored per second:   %.0f\n", rate);
    if (!done.empty())
        printf("tracker finish times:        first %.2f s, median %.2f s, last %.2f s\n", done.front(),
               done[done.size() / 2], done.back());
    printf("server CPU during the run:   %.3f s (parent %.3f s) = %.0f%% of one core (2 cores = 200%%)   "
           "[utime+stime ticks: %.2f s]\n",
           cpu, d.parent_cpu_seconds, 100.0 * cpu / f.wall, d.cpu_seconds_ticks);
    printf("server CPU per report:       %.1f us\n", 1e6 * cpu / static_cast<double>(total));
    printf("context switches per report: %.2f voluntary, %.2f involuntary\n",
           static_cast<double>(d.voluntary) / static_cast<double>(total),
           static_cast<double>(d.involuntary) / static_cast<double>(total));
    printf("bytes written per report:    %.0f to the location file, %.0f to the diagnostic log\n",
           static_cast<double>(f.gps_bytes) / static_cast<double>(total),
           static_cast<double>(f.log_bytes) / static_cast<double>(total));
    if (!f.ended.empty())
        printf("THE SERVER ENDED DURING THE RUN: %s\n", f.ended.c_str());
    if (f.unexpected_bytes > 0)
        printf("bytes received from the server during the run: %zu (none expected)\n", f.unexpected_bytes);
    if (d.processes_gone > 0)
        printf("children that ended during the run (their CPU is not counted): %zu\n", d.processes_gone);
    if (cfg.traced)
        printf("goal: not judged under strace\n");
    else
        printf("goal: at least 2,000 reports/s stored durably: %s (%.0f/s)\n",
               rate >= 2000 && f.bad == 0 && f.missing == 0 ? "PASS" : "FAIL", rate);
}

// One ingest against the server at server_path: its figures printed, and
// the rate of exact lines stored returned in rate. Returns the exit status:
// 0 when every line is exact, 1 otherwise.
int run_once(const Config &cfg, const std::string &server_path, double &rate, double &cpu_us)
{
    const int n = cfg.n, m = cfg.m;
    const long total = static_cast<long>(n) * m;
    std::vector<std::string> prefix;
    if (cfg.traced) {
        if (!bench::have_program("strace")) {
            fprintf(stderr, "strace is not installed\n");
            return 1;
        }
        // The server runs in its working directory; the summary goes beside it.
        prefix = {"strace", "-f", "-c", "-o", "../strace.txt"};
    }
    std::unique_ptr<tracker::ServerProcess> server = bench::start_server(server_path, prefix, cfg.keep_dir);
    if (!server)
        return 1;
    printf("server %s, pid %d on port %d, working directory %s\n", server_path.c_str(),
           static_cast<int>(server->pid()), server->port(), server->dir().c_str());

    // Log in every tracker and take its answers, before the clock starts.
    bench::AcceptCounter accepted(*server);
    std::vector<std::unique_ptr<tracker::Client>> clients;
    double t_login = bench::now_seconds();
    if (!bench::connect_paced(*server, accepted, n, 4, imei_of, clients))
        return 1;
    std::string diff;
    size_t exact = bench::read_login_answers(clients, 60, diff);
    printf("logged in %d trackers in %.1f s; answers exactly as expected: %zu\n", n, bench::now_seconds() - t_login,
           exact);
    if (!diff.empty())
        printf("  %s\n", diff.c_str());
    if (bench::stop_requested())
        return 1;

    std::vector<Tracker> trackers(static_cast<size_t>(n));
    const off_t line_len = static_cast<off_t>(tracker::numbered_location_line(0).size());
    for (int t = 0; t < n; t++) {
        Tracker &tr = trackers[static_cast<size_t>(t)];
        for (int i = 0; i < m; i++)
            tr.out += tracker::short_packet(kProtoMergedLocation, tracker::numbered_location_data(i), static_cast<uint16_t>(i + 2));
        tr.gps_path = server->path(imei_of(t) + ".gps.txt");
        tr.log_path = server->path(imei_of(t) + ".log.txt");
        tr.expected_size = line_len * m;
        int fd = clients[static_cast<size_t>(t)]->fd();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    }

    Figures f;
    measure(cfg, *server, clients, trackers, f);
    check_lines(cfg, trackers, f);
    f.ended = bench::how_it_ended(*server);
    report(cfg, trackers, f);
    rate = static_cast<double>(f.good) / f.wall;
    cpu_us = 1e6 * bench::cpu_seconds(f.cpu) / static_cast<double>(total);

    if (cfg.traced) {
        // Let every child end by itself (end of stream), then stop the tracer
        // so it writes its summary.
        clients.clear();
        bench::wait_children_gone(*server, 10);
        bench::stop_traced(*server);
        report_strace(server->outside_path("strace.txt"), total, n);
    }
    server->stop();
    return f.bad == 0 && f.missing == 0 ? 0 : 1;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Config cfg;
    int status = read_config(argc, argv, cfg);
    if (status >= 0)
        return status;
    const int n = cfg.n, m = cfg.m;
    bench::install_stop_handlers();
    const long total = static_cast<long>(n) * m;
    printf("ingest benchmark: %d trackers x %d location reports = %ld reports%s\n", n, m, total,
           cfg.traced ? " (server under strace)" : "");

    if (bench::raise_nofile_limit(static_cast<uint64_t>(n) + 64) < static_cast<uint64_t>(n) + 64) {
        fprintf(stderr, "open-file limit too low for %d trackers\n", n);
        return 1;
    }
    double rate = 0, cpu_us = 0;
    if (cfg.compare_path.empty())
        return run_once(cfg, cfg.server_path, rate, cpu_us);

    // Alternating runs, so that whatever else the machine does weighs on both.
    std::vector<double> rates[2], cpus[2];
    const std::string paths[2] = {cfg.server_path, cfg.compare_path};
    for (int r = 0; r < cfg.rounds && !bench::stop_requested(); r++)
        for (int k = 0; k < 2; k++) {
            printf("\n-- round %d of %d: %s\n", r + 1, cfg.rounds, paths[k].c_str());
            rate = 0;
            if (run_once(cfg, paths[k], rate, cpu_us) != 0) {
                status = 1;
            } else {
                rates[k].push_back(rate);
                cpus[k].push_back(cpu_us);
            }
        }
    // On a shared machine the rate follows whatever else runs; the server's
    // CPU time per report shows the cost of the work itself.
    double a = median(rates[0]), b = median(rates[1]);
    double ca = median(cpus[0]), cb = median(cpus[1]);
    printf("\n== comparison over %zu and %zu good runs (medians) ==\n", rates[0].size(), rates[1].size());
    for (int k = 0; k < 2; k++)
        printf("%s\n    %.0f reports/s, %.1f us of server CPU per report\n", paths[k].c_str(), k == 0 ? a : b,
               k == 0 ? ca : cb);
    printf("first against second: rate %.3f (%+.1f%%), CPU per report %.3f (%+.1f%%)\n", b > 0 ? a / b : 0,
           b > 0 ? 100.0 * (a / b - 1) : 0, cb > 0 ? ca / cb : 0, cb > 0 ? 100.0 * (ca / cb - 1) : 0);
    return status < 0 ? 0 : status;
}
