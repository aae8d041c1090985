// SPDX-License-Identifier: Apache-2.0
// Reconnect-storm benchmark: N trackers connect at once and log in.
//
// Starts tracker_server in a temporary directory and opens N non-blocking
// loopback connections in one go, as a fleet does after a network outage or a
// server restart. Each tracker sends its login as soon as its connection is
// up. It prints the time until every tracker had its login reply, how many
// were not served within the timeout, and how the reply times spread.
//
// With --haproxy the storm goes through a real HAProxy on loopback, with
// send-proxy-v2 and health checks, in front of --gateways servers that
// require the PROXY header; each tracker then connects from a loopback
// address of its own, so that the balancer's source hashing spreads them.
//
// After the storm it measures the floor: the same number of children forked,
// each doing nothing but pause, from a process that has written as much
// memory as the server's parent has by then; the storm's last reply is given
// as a ratio of that floor. Before the storm, --sequential logins, one after
// the other, show what one child costs alone; after either, the CPU time
// (schedstat) and minor faults of every child serving a tracker are read
// while it still serves it, and their median and 90th percentile printed.
//
// With --reconnect the same trackers then disconnect, and once every process
// serving them has ended, connect at once again, as a fleet the server
// already knows does after a mobile-network outage: their device files exist.
//
//   storm_bench [--trackers N] [--timeout S] [--sequential M] [--no-floor] [--reconnect] [--haproxy [--gateways G]]
//               [--server PATH] [--keep-dir]

#include "files.h"
#include "harness.h"
#include "haproxy_process.h"
#include "proc_stats.h"
#include "server_process.h"
#include "tracker_client.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef TRACKER_SERVER_PATH
#define TRACKER_SERVER_PATH "tracker_server"
#endif

namespace {

constexpr size_t kLoginReplySize = 10;
constexpr int kSpareFds = 64;  // the benchmark's own descriptors besides the trackers

struct Tracker {
    enum State { connecting, waiting, served, failed };
    int fd = -1;
    State state = connecting;
    std::string got;       // bytes of the login reply received so far
    double done_at = 0;    // seconds from the start of the storm
    std::string why;       // what went wrong, for a tracker not served
};

void usage()
{
    printf("usage: storm_bench [--trackers N] [--timeout S] [--sequential M] [--no-floor] [--reconnect]\n"
           "                   [--haproxy [--gateways G]] [--server PATH] [--keep-dir]\n"
           "  --trackers N    trackers connecting at once (default 1000)\n"
           "  --timeout S     how long to wait for the last login reply (default 60)\n"
           "  --sequential M  first M logins one after the other, for one child's cost alone (default 300; 0: none)\n"
           "  --no-floor      the bare fork floor is not measured\n"
           "  --reconnect     then all disconnect, and connect at once again: the fleet the server knows\n"
           "  --haproxy       through a real HAProxy with send-proxy-v2, the servers with TRACKER_PROXY_PROTOCOL=1\n"
           "  --gateways G    servers behind HAProxy (default 1)\n");
}

double percentile(std::vector<double> sorted, double p)
{
    if (sorted.empty())
        return 0;
    size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// Trackers still connecting or waiting for their reply.
int g_open = 0;

// A tracker is done with: its socket leaves the wait, where a failed one
// would otherwise be reported ready at every turn and keep the benchmark
// spinning on a CPU that the server needs.
void finish(Tracker &t, Tracker::State state, int epoll_fd)
{
    t.state = state;
    g_open--;
    epoll_ctl(epoll_fd, EPOLL_CTL_DEL, t.fd, nullptr);
}

void fail(Tracker &t, const std::string &why, int epoll_fd)
{
    finish(t, Tracker::failed, epoll_fd);
    t.why = why;
}

// One readiness report for tracker t: the end of its connect, or reply bytes.
void on_ready(Tracker &t, uint32_t events, double now, const std::string &reply, int epoll_fd)
{
    if (t.state == Tracker::connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0)
            return fail(t, std::string("connect: ") + strerror(err), epoll_fd);
        if (events & (EPOLLERR | EPOLLHUP))
            return fail(t, "connection closed while connecting", epoll_fd);
        if (!(events & EPOLLOUT))
            return;
        if (send(t.fd, t.got.data(), t.got.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(t.got.size()))
            return fail(t, "login could not be sent", epoll_fd);
        t.got.clear();
        t.state = Tracker::waiting;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &t;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, t.fd, &ev);
        return;
    }
    if (t.state != Tracker::waiting)
        return;
    char buf[4096];
    ssize_t n = recv(t.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0)
        return fail(t, "closed by the server before the reply", epoll_fd);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            fail(t, std::string("recv: ") + strerror(errno), epoll_fd);
        return;
    }
    t.got.append(buf, static_cast<size_t>(n));
    if (t.got.size() < kLoginReplySize)
        return;
    if (t.got.compare(0, kLoginReplySize, reply) != 0)
        return fail(t, "wrong login reply", epoll_fd);
    finish(t, Tracker::served, epoll_fd);
    t.done_at = now;
}

// The memory a process has written (Private_Dirty of smaps_rollup), in kB.
uint64_t written_kb(pid_t pid)
{
    std::string text = tracker::read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
    size_t at = text.find("\nPrivate_Dirty:");
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + 15, nullptr, 10);
}

struct Floor {
    double seconds = -1;     // from the first fork until every child had run
    double cpu_seconds = 0;  // the forking process's own CPU meanwhile
    double child_cpu_ms = 0;  // a bare child's own CPU, median
    double child_faults = 0;  // and its minor faults, median
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return percentile(v, 0.5);
}

// The bare fork floor: a helper process writes memory until it has written
// as much as the server's parent (parent_kb), then forks n children that each
// say they run and pause. Timed from the first fork until the last child has
// run; then the children are killed and reaped.
Floor fork_floor(int n, uint64_t parent_kb)
{
    Floor floor;
    int result[2], ran[2];
    if (pipe(result) != 0 || pipe(ran) != 0)
        return floor;
    pid_t helper = fork();
    if (helper == 0) {
        // Neither the helper nor its children outlive an interrupted run.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(result[0]);
        uint64_t own = written_kb(getpid());
        std::vector<pid_t> kids(static_cast<size_t>(n), -1);
        if (parent_kb > own) {
            size_t bytes = static_cast<size_t>(parent_kb - own) * 1024;
            char *heap = static_cast<char *>(malloc(bytes));
            if (heap != nullptr)
                for (size_t i = 0; i < bytes; i += 512)
                    heap[i] = static_cast<char>(i);
            // Kept: the children inherit it, as the server's children do
            // the parent's memory.
            __asm__ volatile("" : : "r"(heap) : "memory");
        }
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
        double t0 = bench::now_seconds();
        int forked = 0;
        for (; forked < n; forked++) {
            pid_t pid = fork();
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                char one = 1;
                if (write(ran[1], &one, 1) != 1)
                    _exit(1);
                for (;;)
                    pause();
            }
            if (pid < 0)
                break;
            kids[static_cast<size_t>(forked)] = pid;
        }
        close(ran[1]);
        char buf[4096];
        for (int seen = 0; seen < forked;) {
            ssize_t got = read(ran[0], buf, sizeof buf);
            if (got <= 0)
                break;
            seen += static_cast<int>(got);
        }
        double out[4] = {bench::now_seconds() - t0, 0, 0, 0};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
        out[1] = static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) + static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec) * 1e-9;
        if (forked < n)
            out[0] = -1;
        std::vector<double> cpu_ms, faults;
        for (int i = 0; i < forked; i++) {
            bench::ProcSample sample;
            if (bench::read_proc_sample(kids[static_cast<size_t>(i)], sample)) {
                cpu_ms.push_back(static_cast<double>(sample.run_ns) * 1e-6);
                faults.push_back(static_cast<double>(sample.minor_faults));
            }
        }
        out[2] = median(cpu_ms);
        out[3] = median(faults);
        for (int i = 0; i < forked; i++)
            kill(kids[static_cast<size_t>(i)], SIGKILL);
        for (int i = 0; i < forked; i++)
            waitpid(kids[static_cast<size_t>(i)], nullptr, 0);
        if (write(result[1], out, sizeof out) != sizeof out)
            _exit(1);
        _exit(0);
    }
    close(result[1]);
    close(ran[0]);
    close(ran[1]);
    double in[4] = {-1, 0, 0, 0};
    if (helper > 0 && read(result[0], in, sizeof in) == sizeof in) {
        floor.seconds = in[0];
        floor.cpu_seconds = in[1];
        floor.child_cpu_ms = in[2];
        floor.child_faults = in[3];
    }
    close(result[0]);
    if (helper > 0)
        waitpid(helper, nullptr, 0);
    return floor;
}

// CPU time and minor faults of each child that serves a tracker now (those
// not among the helpers, the children the server had before any tracker).
void print_children(const char *what, pid_t server, const std::vector<pid_t> &helpers)
{
    std::vector<double> cpu_ms, faults;
    for (pid_t pid : tracker::children_of(server)) {
        if (std::find(helpers.begin(), helpers.end(), pid) != helpers.end())
            continue;
        bench::ProcSample sample;
        if (!bench::read_proc_sample(pid, sample))
            continue;
        cpu_ms.push_back(static_cast<double>(sample.run_ns) * 1e-6);
        faults.push_back(static_cast<double>(sample.minor_faults));
    }
    if (cpu_ms.empty())
        return;
    std::sort(cpu_ms.begin(), cpu_ms.end());
    std::sort(faults.begin(), faults.end());
    printf("  %s: %zu children; CPU per login median %.3f ms, 90%% %.3f ms; minor faults median %.0f, 90%% %.0f\n", what,
           cpu_ms.size(), percentile(cpu_ms, 0.5), percentile(cpu_ms, 0.9), percentile(faults, 0.5),
           percentile(faults, 0.9));
}

// M logins one after the other, each connection kept until every one is in,
// so that each child is read while it serves its tracker; then all close and
// their children end.
bool sequential_logins(const tracker::ServerProcess &server, int m, const std::vector<pid_t> &helpers)
{
    const std::string reply = tracker::short_packet(0x01, "", 1);
    std::vector<std::unique_ptr<tracker::Client>> clients;
    for (int i = 0; i < m && !bench::stop_requested(); i++) {
        auto client = std::make_unique<tracker::Client>(server.port());
        if (!client->connected() || !client->send(tracker::login_packet(bench::numbered_imei("87", i), 1)) ||
            client->read_exactly(kLoginReplySize) != reply) {
            fprintf(stderr, "sequential login %d had no login reply\n", i);
            return false;
        }
        clients.push_back(std::move(client));
    }
    printf("sequential: %d logins, one after the other\n", m);
    print_children("the children", server.pid(), helpers);
    clients.clear();
    double end = bench::now_seconds() + 60;
    while (tracker::children_of(server.pid()).size() > helpers.size() && bench::now_seconds() < end)
        bench::sleep_for(0.05);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    bench::Flags flags(argc, argv);
    int status =
        bench::check_flags(flags, {"trackers", "timeout", "sequential", "no-floor", "haproxy", "gateways", "reconnect", "server", "keep-dir"}, usage);
    if (status >= 0)
        return status;
    const int n = static_cast<int>(flags.get_long("trackers", 1000));
    const double timeout = flags.get_double("timeout", 60);
    const std::string binary = flags.get_string("server", TRACKER_SERVER_PATH);
    const bool through_haproxy = flags.has("haproxy");
    const bool reconnect = flags.has("reconnect");
    const int gateways = through_haproxy ? static_cast<int>(flags.get_long("gateways", 1)) : 1;
    const int sequential = static_cast<int>(flags.get_long("sequential", 300));
    if (n < 1 || gateways < 1 || n > 250 * 250 || sequential < 0) {
        usage();
        return 2;
    }
    bench::install_stop_handlers();
    uint64_t limit = bench::raise_nofile_limit(static_cast<uint64_t>(n) + kSpareFds);
    if (limit < static_cast<uint64_t>(n) + kSpareFds) {
        fprintf(stderr, "open-file limit %llu is too low for %d trackers\n", static_cast<unsigned long long>(limit), n);
        return 1;
    }

    std::vector<std::unique_ptr<tracker::ServerProcess>> servers;
    std::vector<std::pair<std::string, std::string>> env;
    if (through_haproxy)
        env.emplace_back("TRACKER_PROXY_PROTOCOL", "1");  // TRACKER_PROXY_FROM keeps 127.0.0.1/32
    for (int g = 0; g < gateways; g++) {
        servers.push_back(bench::start_server(binary, {}, flags.has("keep-dir"), env));
        if (!servers.back())
            return 1;
    }
    std::unique_ptr<tracker::HaproxyProcess> haproxy;
    int port = servers.front()->port();
    if (through_haproxy) {
        if (tracker::haproxy_path().empty()) {
            fprintf(stderr, "haproxy is not installed (apt-get install haproxy)\n");
            return 1;
        }
        tracker::HaproxyOptions options;
        for (const auto &server : servers)
            options.backends.push_back(server->port());
        options.maxconn = n + kSpareFds;
        try {
            haproxy = std::make_unique<tracker::HaproxyProcess>(options);
        } catch (const std::exception &e) {
            fprintf(stderr, "%s\n", e.what());
            return 1;
        }
        port = haproxy->port();
        printf("storm: %d trackers, each from a loopback address of its own, connect at once to HAProxy (port %d)\n"
               "  in front of %d x %s with TRACKER_PROXY_PROTOCOL=1; HAProxy's configuration:\n",
               n, port, gateways, binary.c_str());
        std::string config = haproxy->config();
        for (size_t at = 0, end; at < config.size(); at = end + 1) {
            end = config.find('\n', at);
            if (end == std::string::npos)
                end = config.size();
            printf("    | %s\n", config.substr(at, end - at).c_str());
        }
        // The first health checks have passed once every gateway is up.
        bench::sleep_for(2.5);
    } else {
        printf("storm: %d trackers connect at once to %s (port %d)\n", n, binary.c_str(), port);
    }

    // The servers' own helper processes, which outlive every connection.
    std::vector<size_t> helpers;
    for (const auto &server : servers)
        helpers.push_back(tracker::children_of(server->pid()).size());
    const std::vector<pid_t> helper_pids = tracker::children_of(servers.front()->pid());

    if (sequential > 0 && !through_haproxy && !sequential_logins(*servers.front(), sequential, helper_pids))
        return 1;
    std::vector<double> last_replies;  // of each storm in which every tracker was served

    // One storm: every tracker connects at once and logs in; the figures
    // are printed. Returns how many were served.
    auto storm = [&]() -> size_t {
        g_open = 0;
        const std::string reply = tracker::short_packet(0x01, "", 1);
        std::vector<bench::ProcSample> parents_before(servers.size());
        for (size_t g = 0; g < servers.size(); g++)
            bench::read_proc_sample(servers[g]->pid(), parents_before[g]);
        bench::ProcSample haproxy_before;
        if (haproxy)
            bench::read_proc_sample(haproxy->pid(), haproxy_before);
        // Each gateway's accept lines so far (HAProxy's health checks) are not
        // the storm's.
        std::vector<std::unique_ptr<bench::AcceptCounter>> accepted;
        std::vector<size_t> accepted_before;
        for (const auto &server : servers) {
            accepted.push_back(std::make_unique<bench::AcceptCounter>(*server));
            accepted_before.push_back(accepted.back()->count());
        }
        auto accepted_count = [&] {
            size_t all = 0;
            for (size_t g = 0; g < accepted.size(); g++)
                all += accepted[g]->count() - accepted_before[g];
            return all;
        };
        std::vector<Tracker> trackers(static_cast<size_t>(n));
        int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        double t0 = bench::now_seconds();
        for (int i = 0; i < n; i++) {
            Tracker &t = trackers[static_cast<size_t>(i)];
            t.got = tracker::login_packet(bench::numbered_imei("86", i), 1);  // sent once connected
            char source[32];
            snprintf(source, sizeof source, "127.0.%d.%d", i / 250 + 1, i % 250 + 1);
            t.fd = bench::connect_nonblocking(port, through_haproxy ? source : nullptr);
            if (t.fd < 0) {
                t.state = Tracker::failed;
                t.why = std::string("connect: ") + strerror(errno);
                continue;
            }
            g_open++;
            epoll_event ev{};
            ev.events = EPOLLOUT;
            ev.data.ptr = &t;
            epoll_ctl(epoll_fd, EPOLL_CTL_ADD, t.fd, &ev);
        }
        double connects_made = bench::now_seconds() - t0;

        // When the servers' parents had accepted every tracker, from their
        // consoles (behind HAProxy, a health check now and then counts too).
        double all_accepted = -1;
        std::vector<epoll_event> events(1024);
        while (!bench::stop_requested()) {
            if (all_accepted < 0 && accepted_count() >= static_cast<size_t>(n))
                all_accepted = bench::now_seconds() - t0;
            if (g_open == 0 || bench::now_seconds() - t0 > timeout)
                break;
            int ready = epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), 100);
            double now = bench::now_seconds() - t0;
            for (int k = 0; k < ready; k++)
                on_ready(*static_cast<Tracker *>(events[static_cast<size_t>(k)].data.ptr), events[static_cast<size_t>(k)].events,
                         now, reply, epoll_fd);
        }

        // The parent's own CPU for accepting the storm: what a storm costs it,
        // whatever else the machine is doing.
        uint64_t parents_ns = 0;
        for (size_t g = 0; g < servers.size(); g++) {
            bench::ProcSample after;
            bench::read_proc_sample(servers[g]->pid(), after);
            parents_ns += after.run_ns - parents_before[g].run_ns;
        }
        bench::ProcSample haproxy_after;
        if (haproxy)
            bench::read_proc_sample(haproxy->pid(), haproxy_after);
        size_t accepted_total = accepted_count();
        std::vector<double> times;
        std::map<std::string, int> reasons;
        for (Tracker &t : trackers) {
            if (t.state == Tracker::served)
                times.push_back(t.done_at);
            else
                reasons[t.why.empty() ? (t.state == Tracker::connecting ? "still connecting at the timeout"
                                                                        : "no reply by the timeout")
                                      : t.why]++;
        }
        std::sort(times.begin(), times.end());
        size_t served = times.size();
        printf("  connects issued in %.3f s\n", connects_made);
        const char *who = servers.size() > 1 ? "servers" : "server";
        if (all_accepted >= 0)
            printf("  the %s accepted all %d after %.3f s\n", who, n, all_accepted);
        else
            printf("  the %s accepted %zu of %d\n", who, accepted_total, n);
        for (size_t g = 0; servers.size() > 1 && g < servers.size(); g++)
            printf("    gateway %zu: %zu accept lines\n", g + 1, accepted[g]->count() - accepted_before[g]);
        if (parents_ns > 0 && accepted_total > 0)
            printf("  the %s spent %.3f s of CPU on it: %.0f us per accepted connection\n",
                   servers.size() > 1 ? "servers' parents" : "server's parent", static_cast<double>(parents_ns) * 1e-9,
                   static_cast<double>(parents_ns) * 1e-3 / static_cast<double>(accepted_total));
        if (haproxy && haproxy_after.run_ns > 0)
            printf("  HAProxy spent %.3f s of CPU on it\n",
                   static_cast<double>(haproxy_after.run_ns - haproxy_before.run_ns) * 1e-9);
        printf("  served: %zu of %d; not served: %zu\n", served, n, static_cast<size_t>(n) - served);
        for (const auto &[why, count] : reasons)
            printf("    %d: %s\n", count, why.c_str());
        if (served > 0)
            printf("  login reply after: median %.3f s, 90%% %.3f s, 99%% %.3f s, last %.3f s\n", percentile(times, 0.5),
                   percentile(times, 0.9), percentile(times, 0.99), times.back());
        if (served == static_cast<size_t>(n))
            printf("  all %d trackers had their login reply after %.3f s\n", n, times.back());
        else
            printf("  not all trackers were served within %.0f s\n", timeout);
        if (!through_haproxy)
            print_children("the storm's children", servers.front()->pid(), helper_pids);
        if (served == static_cast<size_t>(n))
            last_replies.push_back(times.back());
        for (const auto &server : servers) {
            std::string ended = bench::how_it_ended(*server);
            if (!ended.empty())
                printf("  the server on port %d %s\n", server->port(), ended.c_str());
        }

        for (Tracker &t : trackers)
            if (t.fd >= 0)
                close(t.fd);
        close(epoll_fd);
        return served;
    };
    // Every process that served a tracker ends before the next measure.
    auto wait_trackers_gone = [&]() -> bool {
        for (int waited = 0; waited < 1200 && !bench::stop_requested(); waited++) {
            bool gone = true;
            for (size_t g = 0; g < servers.size(); g++)
                gone = gone && tracker::children_of(servers[g]->pid()).size() <= helpers[g];
            if (gone)
                return true;
            bench::sleep_for(0.1);
        }
        fprintf(stderr, "the storm's children did not end within 120 s\n");
        return false;
    };
    size_t served = storm();
    if (reconnect) {
        // The fleet the server now knows drops off, every process of it ends,
        // and it comes back at once, as after a mobile-network outage: no
        // device file is created this time.
        if (!wait_trackers_gone())
            return 1;
        printf("reconnect: the same %d trackers, every one known to the server, connect at once again\n", n);
        served = storm();
    }

    // The floor, from a process as large as the server's parent has grown
    // by now: the same number of bare children.
    if (!flags.has("no-floor") && !bench::stop_requested() && wait_trackers_gone()) {
        uint64_t parent_kb = written_kb(servers.front()->pid());
        Floor floor = fork_floor(n, parent_kb);
        if (floor.seconds < 0) {
            fprintf(stderr, "the fork floor could not be measured (process limit?)\n");
            return 1;
        }
        printf("floor: %d children forked, each only pausing, from a process that wrote %llu kB (as the server's parent)\n"
               "  every child had run after %.3f s; the forking process's CPU %.3f s, %.0f us per child\n"
               "  a bare child's own CPU median %.3f ms, minor faults median %.0f\n",
               n, static_cast<unsigned long long>(parent_kb), floor.seconds, floor.cpu_seconds,
               floor.cpu_seconds * 1e6 / n, floor.child_cpu_ms, floor.child_faults);
        for (double last : last_replies)
            printf("storm against floor: %.2f (last login reply %.3f s, floor %.3f s)\n", last / floor.seconds, last,
                   floor.seconds);
    }
    if (haproxy)
        haproxy->stop();
    for (const auto &server : servers)
        server->stop();
    return served == static_cast<size_t>(n) ? 0 : 1;
}
