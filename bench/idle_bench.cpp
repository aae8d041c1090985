// Idle-connection benchmark: what N silent trackers cost the server.
//
// Starts tracker_server in a temporary directory, opens N loopback
// connections that then say nothing (or, with --login, that log in first and
// then say nothing), lets them settle, and measures the CPU time of the
// server's parent and all its children over a fixed interval, their wake-ups,
// and the memory of each child.
//
//   idle_bench [--connections N] [--login] [--settle S] [--interval S]
//              [--window W] [--keep-inotify-limit] [--server PATH] [--keep-dir]
//              [--baseline]
//
// --baseline measures, instead of the server, N processes that only wake once
// a second: the least an idle child that wakes every second can cost here.

#include "bench_support.h"
#include "tracker_client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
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

constexpr double kIdleLimitSeconds = 310;  // the server ends a connection silent for longer
constexpr const char *kInotifyInstances = "/proc/sys/fs/inotify/max_user_instances";
constexpr const char *kInotifyWatches = "/proc/sys/fs/inotify/max_user_watches";

std::string imei_of(int i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "86%014d", i);
    return buf;
}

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

// inotify instances held by every process on the machine (the limit counts
// per user; the benchmark and the server run as one user, so this is an upper
// bound of what that user holds).
int inotify_instances_in_use()
{
    int n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9')
            n += inotify_fds(static_cast<pid_t>(strtol(e->d_name, nullptr, 10)));
    closedir(d);
    return n;
}

// Restores the inotify instance limit when the benchmark had raised it.
struct InotifyLimitGuard {
    long original = -1;
    ~InotifyLimitGuard()
    {
        if (original >= 0) {
            if (bench::write_long_file(kInotifyInstances, original))
                printf("inotify max_user_instances restored to %ld\n", original);
            else
                printf("could not restore inotify max_user_instances to %ld\n", original);
        }
    }
};

// The floor under the server's idle cost on this machine: n processes that
// do nothing but what an idle child does at the least, wait in ppoll on one
// socket until the next whole second of the wall clock, then wait again.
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
    while (bench::children_of(leader).size() < static_cast<size_t>(n) && bench::now_seconds() < deadline)
        bench::sleep_for(0.05);
    bool ok = bench::sleep_for(settle);
    if (ok) {
        bench::Snapshot a = bench::take_snapshot(leader);
        ok = bench::sleep_for(interval);
        bench::Snapshot b = bench::take_snapshot(leader);
        bench::CpuDelta d = bench::cpu_between(a, b, leader);
        double cpu = d.have_sched ? d.cpu_seconds_sched : d.cpu_seconds_ticks;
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
    printf("usage: idle_bench [--connections N] [--login] [--settle S] [--interval S] [--window W]\n"
           "                  [--keep-inotify-limit] [--server PATH] [--keep-dir] [--baseline]\n");
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::Flags flags(argc, argv);
    auto unknown = flags.unknown({"connections", "login", "settle", "interval", "window", "keep-inotify-limit",
                                  "server", "keep-dir", "baseline", "help"});
    if (!unknown.empty() || flags.has("help")) {
        for (auto &u : unknown)
            fprintf(stderr, "unknown argument: %s\n", u.c_str());
        print_usage();
        return unknown.empty() ? 0 : 2;
    }
    const int n = static_cast<int>(flags.get_long("connections", 1000));
    const bool login = flags.has("login");
    const double settle = flags.get_double("settle", 5);
    const double interval = flags.get_double("interval", 10);
    const int window = std::max(1, static_cast<int>(flags.get_long("window", 4)));
    const std::string server_path = flags.get_string("server", TRACKER_SERVER_PATH);
    if (n <= 0 || interval <= 0 || settle < 0) {
        print_usage();
        return 2;
    }
    bench::install_stop_handlers();
    if (flags.has("baseline")) {
        bench::raise_nofile_limit(static_cast<uint64_t>(2 * n) + 64);
        return run_baseline(n, settle, interval);
    }

    printf("idle benchmark: %d connections, %s, settle %.1f s, interval %.1f s\n", n,
           login ? "each logged in (command file watched)" : "silent from the start (not logged in)", settle,
           interval);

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

    // Each logged-in child opens one inotify instance to watch its command
    // file; past the per-user limit a child looks at the file once a second.
    InotifyLimitGuard inotify_guard;
    long inotify_limit = bench::read_long_file(kInotifyInstances, -1);
    long inotify_watches = bench::read_long_file(kInotifyWatches, -1);
    int inotify_used = inotify_instances_in_use();
    printf("inotify max_user_instances: %ld (instances already in use on the machine: %d), max_user_watches: %ld\n",
           inotify_limit, inotify_used, inotify_watches);
    if (login && inotify_limit >= 0 && inotify_limit < n + inotify_used + 16) {
        if (flags.has("keep-inotify-limit")) {
            printf("inotify limit kept: about %ld children will watch their command file, the rest look at it "
                   "once a second\n",
                   std::max(0L, inotify_limit - inotify_used));
        } else if (geteuid() == 0) {
            long raised = n + inotify_used + 64;
            if (bench::write_long_file(kInotifyInstances, raised)) {
                inotify_guard.original = inotify_limit;
                printf("inotify max_user_instances raised to %ld for this run (restored at the end)\n", raised);
            } else {
                printf("could not raise inotify max_user_instances: %s\n", strerror(errno));
            }
        } else {
            printf("not root: inotify limit left at %ld; children past it look at their command file once a "
                   "second\n",
                   inotify_limit);
        }
    }

    bench::Server server(server_path);
    if (flags.has("keep-dir"))
        server.keep_dir();
    if (!server.start())
        return 1;
    printf("server pid %d on port %d, working directory %s\n", static_cast<int>(server.pid()), server.port(),
           server.data_dir().c_str());

    bench::Snapshot setup_start = bench::take_snapshot(server.pid());
    std::vector<std::unique_ptr<tracker::Client>> clients;
    double t_connect = bench::now_seconds();
    std::function<std::string(int)> imei;
    if (login)
        imei = imei_of;
    if (!bench::connect_paced(server, n, window, imei, clients))
        return 1;

    // Every connection has its child.
    double deadline = bench::now_seconds() + 30;
    size_t children = 0;
    while (bench::now_seconds() < deadline && !bench::stop_requested()) {
        children = bench::children_of(server.pid()).size();
        if (server.accepted_count() >= static_cast<size_t>(n) && children >= static_cast<size_t>(n))
            break;
        bench::sleep_for(0.01);
    }
    printf("connected %d in %.1f s; server accepted %zu, children %zu\n", n, bench::now_seconds() - t_connect,
           server.accepted_count(), children);
    if (children < static_cast<size_t>(n)) {
        fprintf(stderr, "only %zu children for %d connections\n", children, n);
        return 1;
    }

    // After a login the server answers and, for a tracker without a recent
    // location file, sends the setup commands: read them all (and check them).
    if (login) {
        double t_login = bench::now_seconds();
        std::string diff;
        size_t exact = bench::read_login_answers(clients, 60, diff);
        printf("logins answered exactly (reply + setup commands): %zu of %zu in %.1f s\n", exact, clients.size(),
               bench::now_seconds() - t_login);
        if (!diff.empty())
            printf("  %s\n", diff.c_str());
    }

    // What setting up the connections cost the server (children counted
    // from their start).
    {
        bench::CpuDelta setup = bench::cpu_between(setup_start, bench::take_snapshot(server.pid()), server.pid());
        double cpu = setup.have_sched ? setup.cpu_seconds_sched : setup.cpu_seconds_ticks;
        printf("server CPU while connecting%s: %.2f s over %.1f s, %.1f wake-ups per child\n",
               login ? " and logging in" : "", cpu, setup.seconds_wall,
               static_cast<double>(setup.voluntary) / n);
    }
    double connected_at = bench::now_seconds();
    if (settle + interval > kIdleLimitSeconds - 20)
        printf("warning: settle + interval near the server's idle limit of %.0f s: children may end\n",
               kIdleLimitSeconds);
    if (!bench::sleep_for(settle))
        return 1;

    std::vector<pid_t> kids = bench::children_of(server.pid());
    int watching = 0;
    for (pid_t k : kids)
        watching += inotify_fds(k) > 0 ? 1 : 0;
    if (login)
        printf("children watching their command file with inotify: %d of %zu (the others look at it every "
               "second)\n",
               watching, kids.size());

    printf("measuring for %.1f s...\n", interval);
    bench::Snapshot a = bench::take_snapshot(server.pid());
    if (!bench::sleep_for(interval))
        return 1;
    bench::Snapshot b = bench::take_snapshot(server.pid());
    bench::CpuDelta d = bench::cpu_between(a, b, server.pid());

    // Memory: proportional set size of each child (shared pages split among
    // the processes that share them), and the parent's resident set.
    uint64_t pss_total = 0, pss_min = UINT64_MAX, pss_max = 0;
    size_t pss_count = 0;
    for (pid_t k : kids) {
        uint64_t kb;
        if (bench::read_pss_kb(k, kb)) {
            pss_total += kb;
            pss_min = std::min(pss_min, kb);
            pss_max = std::max(pss_max, kb);
            pss_count++;
        }
    }
    uint64_t parent_rss = 0, parent_pss = 0;
    bench::read_rss_kb(server.pid(), parent_rss);
    bench::read_pss_kb(server.pid(), parent_pss);

    // Did the server say anything or close a connection while idle?
    size_t spoke = 0, closed = 0;
    for (auto &c : clients) {
        pollfd p{c->fd(), POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            char buf[1];
            ssize_t r = recv(c->fd(), buf, 1, MSG_PEEK | MSG_DONTWAIT);
            if (r > 0)
                spoke++;
            else
                closed++;
        }
    }

    std::string ended = server.ended();
    size_t measured = d.processes_both > 0 ? d.processes_both - 1 : 0;
    bool valid = ended.empty() && measured == static_cast<size_t>(n) && d.processes_gone == 0;
    double cpu = d.have_sched ? d.cpu_seconds_sched : d.cpu_seconds_ticks;
    double pct = 100.0 * cpu / d.seconds_wall;
    printf("\n== idle benchmark results (%s) ==\n", login ? "logged in" : "not logged in");
    printf("connections:                 %d (children measured: %zu, ended during the interval: %zu)\n", n,
           measured, d.processes_gone);
    if (!ended.empty())
        printf("THE SERVER ENDED DURING THE RUN: %s\n", ended.c_str());
    printf("interval:                    %.2f s (starting %.1f s after the last connection was ready)\n",
           d.seconds_wall, a.at - connected_at);
    printf("server CPU (parent+children): %.4f s = %.3f%% of one core   [utime+stime ticks: %.2f s = %.2f%%]\n", cpu,
           pct, d.cpu_seconds_ticks, 100.0 * d.cpu_seconds_ticks / d.seconds_wall);
    printf("  of which parent:           %.4f s\n", d.parent_cpu_seconds);
    printf("CPU per connection:          %.2f us per second = %.5f%% of one core\n", 1e6 * cpu / d.seconds_wall / n,
           pct / n);
    printf("wake-ups per child:          %.2f per second (voluntary context switches; involuntary %.3f/s)\n",
           static_cast<double>(d.voluntary) / d.seconds_wall / n,
           static_cast<double>(d.involuntary) / d.seconds_wall / n);
    printf("CPU per wake-up:             %.1f us\n",
           d.voluntary > 0 ? 1e6 * cpu / static_cast<double>(d.voluntary) : 0.0);
    if (pss_count > 0)
        printf("PSS per child:               average %.1f kB (min %llu, max %llu), total %.1f MB over %zu children\n",
               static_cast<double>(pss_total) / static_cast<double>(pss_count),
               static_cast<unsigned long long>(pss_min), static_cast<unsigned long long>(pss_max),
               static_cast<double>(pss_total) / 1024.0, pss_count);
    printf("parent:                      RSS %llu kB, PSS %llu kB\n", static_cast<unsigned long long>(parent_rss),
           static_cast<unsigned long long>(parent_pss));
    printf("connections the server wrote to / closed while idle: %zu / %zu\n", spoke, closed);
    if (login)
        printf("command-file watching:       %d of %zu children by inotify\n", watching, kids.size());
    if (!valid)
        printf("goal: not measured: the server or some of its children ended before the interval was over\n");
    else
        printf("goal: %d idle connections under 1%% of one core in total: %s (%.3f%%)\n", n,
               pct < 1.0 ? "PASS" : "FAIL", pct);

    // Closing the server first spares its children the work of ending orderly.
    server.stop();
    clients.clear();
    return valid ? 0 : 1;
}
