// SPDX-License-Identifier: Apache-2.0
// Connection-flood benchmark: one address opens many silent connections, and
// a tracker from another address must still be served at once.
//
// Starts tracker_server with a per-address limit, opens N silent non-blocking
// connections from 127.0.0.1 in one go, waits until the server has taken
// every one of them (served or closed), and then times K trackers from
// 127.0.0.2, one after the other, from their connect to their login reply.
// With --churn R the flooding address opens a new connection for each one
// the server closes, up to R a second, so the server is measured while it
// keeps turning the flood away.
//
// When the server has not taken the whole flood within --settle seconds, the
// trackers are timed all the same, against the flood still pending.
//
//   flood_bench [--silent N] [--per-source P] [--trackers K] [--churn R]
//               [--settle S] [--server PATH] [--keep-dir]

#include "harness.h"
#include "server_process.h"
#include "tracker_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TRACKER_SERVER_PATH
#define TRACKER_SERVER_PATH "tracker_server"
#endif

namespace {

constexpr size_t kLoginReplySize = 10;
constexpr int kSpareFds = 64;
constexpr int kReplyTimeoutMs = 10000;
constexpr double kGoalSeconds = 1.0;
const char *const kFloodSource = "127.0.0.1";
const char *const kTrackerSource = "127.0.0.2";

void usage()
{
    printf("usage: flood_bench [--silent N] [--per-source P] [--trackers K] [--churn R] [--settle S] [--server PATH]\n"
           "                   [--keep-dir]\n"
           "  --silent N      silent connections from 127.0.0.1 (default 3000)\n"
           "  --per-source P  TRACKER_MAX_PER_SOURCE for the server (default 100)\n"
           "  --trackers K    trackers from 127.0.0.2 timed one after the other (default 5)\n"
           "  --churn R       new flood connections a second for those the server closes (default 0: none)\n"
           "  --settle S      longest wait for the server to take the flood (default 60)\n");
}

// The flooding address: N silent connections, and optionally a new one for
// each that the server closes.
class Flood {
  public:
    Flood(int port, int n, double churn) : port_(port), churn_(churn)
    {
        epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < n; i++)
            open_one();
    }
    ~Flood()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : fds_)
            if (fd >= 0)
                close(fd);
        close(epoll_fd_);
    }
    void start() { thread_ = std::thread([this] { run(); }); }

    size_t closed_by_server() const { return closed_; }
    size_t reopened() const { return reopened_; }
    size_t connect_errors() const { return connect_errors_; }

  private:
    void open_one()
    {
        int fd = bench::connect_nonblocking(port_, kFloodSource);
        if (fd < 0) {
            connect_errors_++;
            return;
        }
        if (static_cast<size_t>(fd) >= fds_.size())
            fds_.resize(static_cast<size_t>(fd) + 1, -1);
        fds_[static_cast<size_t>(fd)] = fd;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
    }

    void run()
    {
        std::vector<epoll_event> events(1024);
        double start = bench::now_seconds();
        size_t owed = 0;  // connections closed and not yet opened again
        while (!stop_ && !bench::stop_requested()) {
            int ready = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), 10);
            for (int k = 0; k < ready; k++) {
                int fd = events[static_cast<size_t>(k)].data.fd;
                char buf[256];
                ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR)))
                    continue;  // a status request, say: the flood stays silent
                epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                fds_[static_cast<size_t>(fd)] = -1;
                closed_++;
                owed++;
            }
            if (churn_ <= 0)
                continue;
            double allowed = churn_ * (bench::now_seconds() - start) - static_cast<double>(reopened_);
            for (; owed > 0 && allowed >= 1; owed--, allowed--) {
                open_one();
                reopened_++;
            }
        }
    }

    int port_;
    double churn_;
    int epoll_fd_ = -1;
    std::vector<int> fds_;  // indexed by descriptor; -1 where none is open
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> closed_{0}, reopened_{0}, connect_errors_{0};
};

} // namespace

int main(int argc, char **argv)
{
    bench::Flags flags(argc, argv);
    int status =
        bench::check_flags(flags, {"silent", "per-source", "trackers", "churn", "settle", "server", "keep-dir"}, usage);
    if (status >= 0)
        return status;
    const int n = static_cast<int>(flags.get_long("silent", 3000));
    const long per_source = flags.get_long("per-source", 100);
    const int k = static_cast<int>(flags.get_long("trackers", 5));
    const double churn = flags.get_double("churn", 0);
    const double settle = flags.get_double("settle", 60);
    const std::string binary = flags.get_string("server", TRACKER_SERVER_PATH);
    if (n < 1 || k < 1 || per_source < 0) {
        usage();
        return 2;
    }
    bench::install_stop_handlers();
    uint64_t limit = bench::raise_nofile_limit(static_cast<uint64_t>(n) + kSpareFds);
    if (limit < static_cast<uint64_t>(n) + kSpareFds) {
        fprintf(stderr, "open-file limit %llu is too low for %d connections\n", static_cast<unsigned long long>(limit), n);
        return 1;
    }
    auto server = bench::start_server(binary, {}, flags.has("keep-dir"),
                                      {{"TRACKER_MAX_PER_SOURCE", std::to_string(per_source)}});
    if (!server)
        return 1;
    printf("flood: %d silent connections from %s, TRACKER_MAX_PER_SOURCE=%ld, churn %.0f/s, server %s\n", n,
           kFloodSource, per_source, churn, binary.c_str());

    bench::AcceptCounter accepted(*server);
    double t0 = bench::now_seconds();
    Flood flood(server->port(), n, churn);
    flood.start();
    // The server has taken the flood once it has printed an accepted line
    // for each connection.
    bool settled = false;
    while (!bench::stop_requested() && bench::now_seconds() - t0 < settle) {
        settled = accepted.count() >= static_cast<size_t>(n) - flood.connect_errors();
        if (settled)
            break;
        bench::sleep_for(0.01);
    }
    if (settled)
        printf("  the server took all %d connections after %.3f s", n, bench::now_seconds() - t0);
    else
        printf("  the server took only %zu of the %d connections within %.0f s", accepted.count(), n, settle);
    printf(": %zu children, %zu connections closed by the server, %zu connect errors\n", server->children().size(),
           flood.closed_by_server(), flood.connect_errors());

    const std::string reply = tracker::short_packet(0x01, "", 1);
    double worst = 0;
    size_t reopened_before = flood.reopened();
    double measure_start = bench::now_seconds();
    bool all_served = true;
    for (int i = 0; i < k && !bench::stop_requested(); i++) {
        double start = bench::now_seconds();
        tracker::Client client(server->port(), kTrackerSource);
        bool ok = client.connected() && client.send(tracker::login_packet(bench::numbered_imei("87", i), 1)) &&
                  client.read_exactly(kLoginReplySize, kReplyTimeoutMs) == reply;
        double took = bench::now_seconds() - start;
        if (!ok) {
            printf("  tracker %d from %s: no login reply within %d ms\n", i + 1, kTrackerSource, kReplyTimeoutMs);
            all_served = false;
            continue;
        }
        worst = std::max(worst, took);
        printf("  tracker %d from %s: login reply after %.4f s\n", i + 1, kTrackerSource, took);
    }
    double measured = bench::now_seconds() - measure_start;
    if (churn > 0)
        printf("  the flood opened %zu new connections meanwhile (%.0f/s)\n", flood.reopened() - reopened_before,
               static_cast<double>(flood.reopened() - reopened_before) / measured);
    std::string ended = bench::how_it_ended(*server);
    if (!ended.empty())
        printf("  the server %s\n", ended.c_str());
    bool pass = all_served && worst < kGoalSeconds;
    printf("  slowest login reply from %s: %.4f s (goal under %.0f s): %s\n", kTrackerSource, worst, kGoalSeconds,
           pass ? "PASS" : "FAIL");
    server->stop();
    return pass ? 0 : 1;
}
