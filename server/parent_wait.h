// SPDX-License-Identifier: Apache-2.0
// The parent's one wait, and what it serves there besides connections: the
// command watch, children that ended, a reload asked for with SIGHUP, and
// the metrics file's timer.
#pragma once

#include "admission.h"
#include "listen_list.h"
#include "proxy_room.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <poll.h>

// What woke the wait, besides what it served itself.
struct Woken {
    uint32_t listeners = 0;  // bit i: a connection waits to be accepted on listener i
    bool headers = false;    // a waiting header has bytes, or a deadline may have passed
};
static_assert(kListenMax <= 32, "one bit per listener");

// The listening sockets, and whether new connections are taken now.
struct ListenerSet {
    const int *fds;
    size_t count;
    bool accepting;
};

// The command watch's two descriptors, the header timer, the metrics timer
// and the metrics' change wake-up; then one entry per listening socket, then
// one per place of the waiting room.
constexpr size_t kHelperWaitFds = 5;

struct ParentWait {
    sigset_t mask;                 // the parent's mask while it waits: SIGCHLD and SIGHUP let through
    int metrics_timer = -1;        // -1: no metrics file
    bool metrics_armed = false;    // the timer runs: a write is due
    int64_t start_time = 0;        // the server's start, for the metrics file
    bool metrics_failing = false;  // a failure to write it was said
    struct pollfd fds[kHelperWaitFds + kListenMax + kHeaderWaitMax];
};

// Catches SIGCHLD and SIGHUP, both blocked everywhere but in the wait, so
// that no end of a child slips between a check and the wait.
void parent_wait_signals(ParentWait &w);
// With TRACKER_METRICS_FILE set: moves the counts to the page the children
// share, writes the file at once and starts the timer that rewrites it.
void parent_wait_start_metrics(ParentWait &w, const ProxyRoom &room, const Admission &admission);

// Waits once: for a connection on a listener (while they are accepting) or
// for the waiting room to need a look; with block false, only looks.
// Whatever else woke it is served before it returns.
Woken parent_wait(ParentWait &w, const ListenerSet &listeners, ProxyRoom &room, const Admission &admission,
                  bool block);
