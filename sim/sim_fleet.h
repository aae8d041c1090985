// SPDX-License-Identifier: Apache-2.0
// The fleet: every simulated tracker on one epoll instance in one thread, with
// non-blocking connections, connects paced to what the server accepts,
// reconnects with exponential backoff and jitter, and reconnect storms.
#pragma once

#include "sim_summary.h"
#include "sim_timers.h"
#include "sim_tracker.h"

#include <csignal>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <vector>

constexpr int64_t kSimConnectTimeoutMs = 10000;
constexpr int64_t kSimLoginTimeoutMs = 20000;
constexpr int64_t kSimCloseTimeoutMs = 5000;   // for the server's end after the tracker's
constexpr int64_t kSimBackoffFirstMs = 1000;
constexpr int64_t kSimBackoffMaxMs = 60000;
constexpr unsigned kSimBackoffDoublings = 6;
// Connection attempts under way (connecting or awaiting the login reply) are
// limited to a window: a server with a short listen queue drops connections
// beyond it, and each drop costs the tracker a second before its retry. The
// window grows by one per window's worth of quick connects and halves (at
// most once a second) when a connect took long enough to have been retried.
constexpr uint32_t kSimWindowFirst = 4;
constexpr uint32_t kSimWindowMin = 2;
constexpr uint32_t kSimWindowMax = 1024;
constexpr int64_t kSimSlowConnectMs = 900;
constexpr int kSimEventsMax = 512;

struct SimFleetConfig {
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    uint32_t trackers = 1;
    uint64_t imei_base = 0;      // tracker i has IMEI imei_base + i
    int64_t interval_ms = 10000; // 0: no reports
    int64_t storm_ms = 0;        // 0: no storms
    uint32_t seed = 0;
    const SimRoute *route = nullptr;
};

struct SimFleet {
    SimFleetConfig config;
    SimBehaviour behaviour;
    std::vector<SimTracker> trackers;
    SimTimers timers;
    std::vector<uint32_t> queue;  // trackers waiting for a connection slot, a ring
    size_t queue_head = 0, queue_len = 0;
    int epoll_fd = -1;
    epoll_event events[kSimEventsMax];
    int ready = 0;                // events from the last wait, not yet handled
    uint32_t sockets = 0;         // open
    uint32_t in_flight = 0;       // connecting or logging in
    uint32_t window = kSimWindowFirst;
    uint32_t window_credit = 0;
    int64_t window_halved_ms = INT64_MIN / 2;
    int64_t next_storm_ms = 0;
    bool stopping = false;
    SimCounters counters;
    SimCounters at_stop;          // the counts when the run was told to end
    SimFaultLog log;
};

// Sets up the fleet with every tracker queued for its first connection.
// Returns false with the reason in err.
bool sim_fleet_open(SimFleet &f, const SimFleetConfig &config, int64_t now_ms, char *err, size_t err_size);
// Handles the events of the last wait, the timers due at now, a storm if one
// is due, and starts connections while the window allows. Returns the time
// of the next deadline (INT64_MAX when none).
int64_t sim_fleet_pass(SimFleet &f, int64_t now_ms, int64_t wall_s);
// Waits for events up to timeout_ms, with signals unblocked as in mask (may be
// null). Returns the number of events.
int sim_fleet_wait(SimFleet &f, int timeout_ms, const sigset_t *mask);
// Ends the run: no new reports or connections; every connection is flushed,
// half-closed and closed once the server has closed its side.
void sim_fleet_stop(SimFleet &f, int64_t now_ms);
// True once, after sim_fleet_stop, no connection is left.
bool sim_fleet_finished(const SimFleet &f);
void sim_fleet_close(SimFleet &f);
