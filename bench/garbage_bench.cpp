// SPDX-License-Identifier: Apache-2.0
// Garbage benchmark: what one connection that sends random bytes costs the
// server, and the trackers that report beside it.
//
// Each round has two runs, each with a server of its own. In both, N
// trackers log in and then send location reports as fast as the server
// takes them, for S seconds. In the second run one more connection logs in
// first and then sends random bytes at full speed for the same S seconds.
// Printed: reports stored per second in each run and their ratio, and the
// garbage connection's syncs (fdatasync and fsync calls) per second, with its
// CPU and the device-file bytes it caused.
//
//   garbage_bench [--trackers N] [--seconds S] [--rounds R] [--no-strace]
//                 [--server PATH] [--keep-dir]
//
// Syncs are counted by running the server under strace with a seccomp filter
// (--seccomp-bpf), so that only the sync calls stop a process: both runs pay
// the same small cost for it. --no-strace leaves the tracer out; the syncs
// are then not counted.

#include "files.h"
#include "harness.h"
#include "proc_stats.h"
#include "server_process.h"
#include "tracker_client.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#ifndef TRACKER_SERVER_PATH
#define TRACKER_SERVER_PATH "tracker_server"
#endif

namespace {

constexpr size_t kGarbageSize = 1 << 20;     // random bytes, sent over and over
constexpr size_t kGarbageChunk = 64 * 1024;  // offered to the socket at once
constexpr int kReportsPerRefill = 64;        // reports queued for a tracker at a time
constexpr double kGoalSyncs = 10;            // per second, at most
constexpr double kGoalRatio = 0.9;           // of the reporting rate without garbage, at least

std::string imei_of(int i) { return bench::numbered_imei("47", i); }
const std::string kGarbageImei = bench::numbered_imei("99", 0);

tracker::Bytes report(int i)
{
    return tracker::short_packet(0x12, tracker::numbered_location_data(i), static_cast<uint16_t>(i + 2));
}

double realtime_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

off_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// Bytes of the device files in dir that belong to no reporting tracker: the
// garbage connection's, under its own IMEI or any its bytes logged in as.
off_t foreign_bytes(const std::string &dir)
{
    off_t total = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.' || name.rfind("47", 0) == 0)
            continue;
        total += file_size(dir + "/" + name);
    }
    closedir(d);
    return total;
}

struct Config {
    int trackers = 100;
    double seconds = 10;
    int rounds = 1;
    bool traced = true;
    std::string server_path;
    bool keep_dir = false;
};

void print_usage()
{
    printf("usage: garbage_bench [--trackers N] [--seconds S] [--rounds R] [--no-strace] [--server PATH] "
           "[--keep-dir]\n");
}

int read_config(int argc, char **argv, Config &cfg)
{
    bench::Flags flags(argc, argv);
    int status =
        bench::check_flags(flags, {"trackers", "seconds", "rounds", "no-strace", "server", "keep-dir"}, print_usage);
    if (status >= 0)
        return status;
    cfg.trackers = static_cast<int>(flags.get_long("trackers", 100));
    cfg.seconds = flags.get_double("seconds", 10);
    cfg.rounds = static_cast<int>(flags.get_long("rounds", 1));
    cfg.traced = !flags.has("no-strace");
    cfg.server_path = flags.get_string("server", TRACKER_SERVER_PATH);
    cfg.keep_dir = flags.has("keep-dir");
    if (cfg.trackers <= 0 || cfg.seconds <= 0 || cfg.rounds <= 0) {
        print_usage();
        return 2;
    }
    return -1;
}

struct Run {
    bool ok = false;
    long stored = 0;             // location lines stored during the window
    double rate = 0;             // of those, per second
    long wrong = 0;              // lines that are not the expected text in order
    double garbage_mib_s = 0;    // random bytes the server took, MiB per second
    double garbage_cpu = 0;      // the garbage connection's CPU, share of one core
    double garbage_syncs_s = -1; // its fdatasync and fsync calls per second (-1: not counted)
    double all_syncs_s = -1;     // the whole server's
    double foreign_kib_s = 0;    // device-file bytes the garbage caused, KiB per second
};

// Counts the sync calls in strace's output (lines "PID SECONDS.USEC call(...")
// made within [from, to], by pid alone and by every process.
void count_syncs(const std::string &path, pid_t pid, double from, double to, long &by_pid, long &all)
{
    by_pid = all = 0;
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr)
        return;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        int p = 0;
        double t = 0;
        char call[32];
        if (sscanf(line, "%d %lf %31[a-z_]", &p, &t, call) != 3 || t < from || t > to)
            continue;
        if (strcmp(call, "fdatasync") != 0 && strcmp(call, "fsync") != 0)
            continue;
        all++;
        if (p == pid)
            by_pid++;
    }
    fclose(f);
}

// Reads and drops whatever the server sent (replies to packets that the
// random bytes happened to form); true while the connection is open.
bool drain(int fd)
{
    char buf[4096];
    for (;;) {
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (r > 0)
            continue;
        return r < 0 && (errno == EAGAIN || errno == EINTR);
    }
}

Run measure_run(const Config &cfg, bool with_garbage, const std::string &garbage)
{
    Run run;
    std::vector<std::string> prefix;
    if (cfg.traced)
        prefix = {"strace", "-f", "--seccomp-bpf", "-qq", "-e", "trace=fdatasync,fsync", "-e", "signal=none", "-ttt",
                  "-o", "../syncs.txt"};
    std::unique_ptr<tracker::ServerProcess> server = bench::start_server(cfg.server_path, prefix, cfg.keep_dir);
    if (!server)
        return run;
    bench::AcceptCounter accepted(*server);
    std::string diff;

    std::vector<std::unique_ptr<tracker::Client>> junk;
    pid_t garbage_pid = -1;
    if (with_garbage) {
        if (!bench::connect_paced(*server, accepted, 1, 1, [](int) { return kGarbageImei; }, junk))
            return run;
        if (bench::read_login_answers(junk, 30, diff) != 1) {
            printf("  the garbage connection's login was not answered as expected: %s\n", diff.c_str());
            return run;
        }
        std::vector<pid_t> kids = tracker::children_of(server->pid());
        if (kids.size() != 1) {
            printf("  cannot tell the garbage connection's process\n");
            return run;
        }
        garbage_pid = kids[0];
    }
    std::vector<std::unique_ptr<tracker::Client>> clients;
    if (!bench::connect_paced(*server, accepted, cfg.trackers, 4, imei_of, clients))
        return run;
    size_t exact = bench::read_login_answers(clients, 60, diff);
    if (exact != clients.size()) {
        printf("  %zu of %d logins answered as expected: %s\n", exact, cfg.trackers, diff.c_str());
        return run;
    }

    const size_t n = clients.size();
    std::vector<std::string> out(n);
    std::vector<size_t> sent(n, 0);
    std::vector<int> next_report(n, 0);
    for (auto &c : clients)
        fcntl(c->fd(), F_SETFL, fcntl(c->fd(), F_GETFL) | O_NONBLOCK);
    int garbage_fd = with_garbage ? junk[0]->fd() : -1;
    if (garbage_fd >= 0)
        fcntl(garbage_fd, F_SETFL, fcntl(garbage_fd, F_GETFL) | O_NONBLOCK);
    size_t garbage_at = 0;
    uint64_t garbage_sent = 0;

    bench::ProcSample cpu_before{}, cpu_after{};
    if (garbage_pid > 0)
        bench::read_proc_sample(garbage_pid, cpu_before);
    const off_t foreign_before = foreign_bytes(server->dir());
    const double t0 = bench::now_seconds(), wall0 = realtime_now();
    std::vector<pollfd> pfds(n + 1);
    while (bench::now_seconds() - t0 < cfg.seconds && !bench::stop_requested()) {
        for (size_t t = 0; t < n; t++) {
            if (sent[t] == out[t].size()) {
                out[t].clear();
                sent[t] = 0;
                for (int k = 0; k < kReportsPerRefill; k++)
                    out[t] += report(next_report[t]++);
            }
            pfds[t] = {clients[t]->fd(), POLLOUT | POLLIN, 0};
        }
        pfds[n] = {garbage_fd, POLLOUT | POLLIN, 0};
        if (poll(pfds.data(), pfds.size(), 5) <= 0)
            continue;
        for (size_t t = 0; t < n; t++) {
            if (pfds[t].revents & POLLIN)
                drain(pfds[t].fd);
            if (!(pfds[t].revents & POLLOUT))
                continue;
            ssize_t w = send(pfds[t].fd, out[t].data() + sent[t], out[t].size() - sent[t], MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0)
                sent[t] += static_cast<size_t>(w);
        }
        if (garbage_fd >= 0 && (pfds[n].revents & POLLIN) && !drain(garbage_fd)) {
            printf("  the server closed the garbage connection\n");
            garbage_fd = -1;
        }
        if (garbage_fd >= 0 && (pfds[n].revents & POLLOUT)) {
            size_t len = std::min(kGarbageChunk, garbage.size() - garbage_at);
            ssize_t w = send(garbage_fd, garbage.data() + garbage_at, len, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) {
                garbage_sent += static_cast<uint64_t>(w);
                garbage_at = (garbage_at + static_cast<size_t>(w)) % garbage.size();
            }
        }
    }
    const double window = bench::now_seconds() - t0, wall1 = realtime_now();
    const off_t foreign_after = foreign_bytes(server->dir());
    if (garbage_pid > 0)
        bench::read_proc_sample(garbage_pid, cpu_after);
    const size_t line_len = tracker::numbered_location_line(0).size();
    for (size_t t = 0; t < n; t++)
        run.stored += static_cast<long>(file_size(server->path(imei_of(static_cast<int>(t)) + ".gps.txt")) / line_len);

    // The garbage connection goes first, so its process's end does not fall
    // into the wait for the trackers'.
    junk.clear();
    clients.clear();
    bench::wait_children_gone(*server, 30);
    for (size_t t = 0; t < n; t++) {
        std::string text = tracker::read_file(server->path(imei_of(static_cast<int>(t)) + ".gps.txt"));
        for (size_t at = 0, i = 0; at < text.size(); i++) {
            std::string want = tracker::numbered_location_line(static_cast<int>(i));
            if (text.compare(at, want.size(), want) != 0) {
                run.wrong++;
                break;
            }
            at += want.size();
        }
    }
    if (cfg.traced) {
        bench::stop_traced(*server);
        long by_garbage = 0, all = 0;
        count_syncs(server->outside_path("syncs.txt"), garbage_pid, wall0, wall1, by_garbage, all);
        run.all_syncs_s = static_cast<double>(all) / window;
        if (with_garbage)
            run.garbage_syncs_s = static_cast<double>(by_garbage) / window;
    }
    server->stop();

    run.rate = static_cast<double>(run.stored) / window;
    run.garbage_mib_s = static_cast<double>(garbage_sent) / window / (1024.0 * 1024.0);
    if (garbage_pid > 0)
        run.garbage_cpu = static_cast<double>(cpu_after.run_ns - cpu_before.run_ns) * 1e-9 / window;
    run.foreign_kib_s = static_cast<double>(foreign_after - foreign_before) / window / 1024.0;
    run.ok = true;
    return run;
}

void print_run(const char *name, const Run &r)
{
    printf("  %-16s %7.0f reports/s stored (%ld lines, %ld trackers' files not exact)", name, r.rate, r.stored, r.wrong);
    if (r.all_syncs_s >= 0)
        printf(", server %.0f syncs/s", r.all_syncs_s);
    printf("\n");
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    Config cfg;
    int status = read_config(argc, argv, cfg);
    if (status >= 0)
        return status;
    bench::install_stop_handlers();
    if (cfg.traced && !bench::have_program("strace")) {
        fprintf(stderr, "strace is not installed (or run with --no-strace)\n");
        return 1;
    }
    if (bench::raise_nofile_limit(static_cast<uint64_t>(cfg.trackers) + 64) < static_cast<uint64_t>(cfg.trackers) + 64) {
        fprintf(stderr, "open-file limit too low for %d trackers\n", cfg.trackers);
        return 1;
    }
    printf("garbage benchmark: %d trackers report for %.0f s, without and then with one connection sending "
           "random bytes; %d round(s)%s\n",
           cfg.trackers, cfg.seconds, cfg.rounds, cfg.traced ? ", server under strace counting syncs" : "");

    std::mt19937_64 random(20240506);
    std::string garbage(kGarbageSize, '\0');
    for (char &b : garbage)
        b = static_cast<char>(random() & 0xFF);

    std::vector<double> ratios, syncs;
    bool all_exact = true;
    for (int round = 1; round <= cfg.rounds && !bench::stop_requested(); round++) {
        printf("round %d:\n", round);
        Run quiet = measure_run(cfg, false, garbage);
        if (!quiet.ok)
            return 1;
        print_run("without garbage", quiet);
        Run noisy = measure_run(cfg, true, garbage);
        if (!noisy.ok)
            return 1;
        print_run("with garbage", noisy);
        printf("  garbage connection: %.1f MiB/s taken by the server, %.0f%% of a core, %.1f KiB/s of device files",
               noisy.garbage_mib_s, 100 * noisy.garbage_cpu, noisy.foreign_kib_s);
        if (noisy.garbage_syncs_s >= 0)
            printf(", %.1f syncs/s", noisy.garbage_syncs_s);
        printf("\n  reporting rate with garbage: %.2f of the rate without\n", noisy.rate / quiet.rate);
        ratios.push_back(noisy.rate / quiet.rate);
        syncs.push_back(noisy.garbage_syncs_s);
        all_exact = all_exact && quiet.wrong == 0 && noisy.wrong == 0;
    }
    if (ratios.empty())
        return 1;
    std::sort(ratios.begin(), ratios.end());
    std::sort(syncs.begin(), syncs.end());
    double ratio = ratios[ratios.size() / 2], sync = syncs[syncs.size() / 2];
    printf("\n== garbage benchmark results (median of %zu round(s)) ==\n", ratios.size());
    if (sync >= 0)
        printf("garbage connection: %.1f syncs/s (goal under %.0f): %s\n", sync, kGoalSyncs,
               sync < kGoalSyncs ? "PASS" : "FAIL");
    else
        printf("garbage connection: syncs not counted (--no-strace)\n");
    printf("reporting trackers keep %.2f of their rate (goal at least %.2f): %s\n", ratio, kGoalRatio,
           ratio >= kGoalRatio ? "PASS" : "FAIL");
    printf("stored lines exact and in order: %s\n", all_exact ? "yes" : "NO");
    return all_exact ? 0 : 1;
}
