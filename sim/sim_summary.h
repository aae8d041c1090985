// SPDX-License-Identifier: Apache-2.0
// What the simulator counts, the faults it tells of once each, and the
// summary line that shows the counts.
#pragma once

#include <cstddef>
#include <cstdint>

struct SimCounters {
    uint32_t connected = 0;    // trackers whose connection is up now, logged in or not
    uint32_t logged_in = 0;    // trackers whose login the server answered, now
    uint64_t reports = 0;      // location reports whose last byte the TCP stack took
    uint64_t replies = 0;      // login and status replies received
    uint64_t commands = 0;     // server commands whose answer the TCP stack took whole
    uint64_t reconnects = 0;   // connection attempts after a tracker's first
    uint64_t errors = 0;       // faults of every kind below
};

enum class SimFault : uint8_t {
    connect_failed,   // the connection could not be made (refused, timed out, ...)
    connection_lost,  // a read or write failed on an open connection
    server_closed,    // the server ended a connection the tracker had not ended
    login_timeout,    // no login reply in time
    bad_bytes,        // bytes from the server that start no packet
    bad_packet,       // a packet with wrong stop bytes or checksum, or of an unknown kind
    queue_full,       // a packet did not fit into the tracker's send queue
};
constexpr size_t kSimFaultKinds = 7;
constexpr int kSimErrnoShown = 256;  // errno values told apart in the once-only lines

// Where fault lines go: one line per kind (and errno), the first time only.
struct SimFaultLog {
    void (*line)(void *ctx, const char *text) = nullptr;  // text ends in "\n"
    void *ctx = nullptr;
    char where[300] = {};  // "HOST port PORT", for the connection lines
    bool seen[kSimFaultKinds][kSimErrnoShown + 1] = {};
};

// Counts one fault and writes its line if it is the first of its kind.
// err: the errno behind it, 0 when none.
void sim_fault(SimFaultLog &log, SimCounters &counters, SimFault kind, int err);

// "tracker_sim: 12 s: connected ..." while running, "tracker_sim: done after
// 60 s: connected ..." at the end; with "\n". Returns the length written (cut
// to size - 1 like snprintf).
size_t sim_summary_line(const SimCounters &c, int64_t elapsed_s, bool final, char *out, size_t size);
