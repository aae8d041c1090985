// SPDX-License-Identifier: Apache-2.0
// The fleet's connection handling over loopback, with its clock steered by the
// test: backoff after failures, the connection window, and the orderly end.
#include "sim_fleet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// A loopback socket bound to a free port: listening (and never accepting)
// or not, in which case connections to it are refused.
struct Loopback {
    int fd = -1;
    sockaddr_in addr{};
    explicit Loopback(bool listening)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            ADD_FAILURE() << "bind: " << strerror(errno);
        if (listening)
            listen(fd, 64);
    }
    ~Loopback() { close(fd); }
};

class SimFleetTest : public ::testing::Test {
  protected:
    void open(const Loopback &where, uint32_t trackers)
    {
        sim_route_loop(route_, kSimLoopLat, kSimLoopLon, kSimLoopRadius_m, kSimLoopPoints);
        SimFleetConfig cfg;
        memcpy(&cfg.addr, &where.addr, sizeof where.addr);
        cfg.addr_len = sizeof where.addr;
        cfg.trackers = trackers;
        cfg.imei_base = 0x0350000000000000ull;
        cfg.route = &route_;
        fleet_ = std::make_unique<SimFleet>();
        fleet_->log.line = [](void *ctx, const char *text) { static_cast<SimFleetTest *>(ctx)->lines_.push_back(text); };
        fleet_->log.ctx = this;
        snprintf(fleet_->log.where, sizeof fleet_->log.where, "127.0.0.1 port %u", ntohs(where.addr.sin_port));
        char err[128];
        ASSERT_TRUE(sim_fleet_open(*fleet_, cfg, now_, err, sizeof err)) << err;
    }
    void TearDown() override
    {
        if (fleet_)
            sim_fleet_close(*fleet_);
    }
    // Passes at the steered time until every tracker is in state s or the
    // real-time limit runs out; the sockets' events come in real time.
    bool settle(SimState s)
    {
        for (int i = 0; i < 200; i++) {
            sim_fleet_pass(*fleet_, now_, 1714979289);
            bool all = true;
            for (const SimTracker &t : fleet_->trackers)
                all = all && t.state == s;
            if (all)
                return true;
            sim_fleet_wait(*fleet_, 20, nullptr);
        }
        return false;
    }

    SimRoute route_;
    std::unique_ptr<SimFleet> fleet_;
    std::vector<std::string> lines_;
    int64_t now_ = 1000000;
};

} // namespace

TEST_F(SimFleetTest, RefusedConnectionsAreRetriedAfterADoublingJitteredDelay)
{
    Loopback closed(false);
    open(closed, 3);
    for (unsigned failure = 1; failure <= 9; failure++) {
        ASSERT_TRUE(settle(SimState::waiting)) << "failure " << failure;
        int64_t full = std::min<int64_t>(kSimBackoffFirstMs << std::min(failure - 1, kSimBackoffDoublings),
                                         kSimBackoffMaxMs);
        int64_t latest = now_;
        for (uint32_t i = 0; i < 3; i++) {
            int64_t at = fleet_->timers.at[i];
            EXPECT_GE(at, now_ + full / 2) << "failure " << failure;
            EXPECT_LE(at, now_ + full) << "failure " << failure;
            latest = std::max(latest, at);
        }
        now_ = latest;  // every delay has run out
    }
    EXPECT_EQ(fleet_->counters.errors, 27u);
    EXPECT_EQ(fleet_->counters.reconnects, 24u);
    EXPECT_EQ(fleet_->counters.connected, 0u);
    // One line for the lot.
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_EQ(lines_[0], "tracker_sim: connect to 127.0.0.1 port " + std::to_string(ntohs(closed.addr.sin_port)) +
                             " failed: Connection refused\n");
}

TEST_F(SimFleetTest, ConnectionsUnderWayStayWithinTheWindowAndStopEndsThemAll)
{
    Loopback silent(true);  // takes connections into its queue, never answers a login
    open(silent, 40);
    for (int i = 0; i < 30; i++) {
        sim_fleet_pass(*fleet_, now_, 1714979289);
        EXPECT_LE(fleet_->in_flight, fleet_->window);
        EXPECT_EQ(fleet_->sockets, fleet_->in_flight);
        sim_fleet_wait(*fleet_, 10, nullptr);
    }
    EXPECT_GT(fleet_->window, kSimWindowFirst);  // quick connects widen it
    EXPECT_EQ(fleet_->counters.logged_in, 0u);

    sim_fleet_stop(*fleet_, now_);
    EXPECT_TRUE(sim_fleet_finished(*fleet_));
    for (const SimTracker &t : fleet_->trackers)
        EXPECT_EQ(t.state, SimState::stopped);
    EXPECT_EQ(fleet_->counters.errors, 0u);
}
