// SPDX-License-Identifier: Apache-2.0
// One simulated tracker's protocol side, free of sockets: its login, its
// reports along the route, its status packets and alarms, and its answers to
// server commands, all through a fixed send queue and a fixed input buffer.
#pragma once

#include "sim_route.h"
#include "sim_summary.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kSimInSize = 1024;    // a server packet is at most 260 bytes
constexpr size_t kSimOutSize = 2048;   // a login's nine answers take about 300
constexpr size_t kSimCountedMax = 16;  // counted packets waiting in the send queue
constexpr unsigned kSimStatusEvery = 6;  // a status packet after every 6th report
constexpr uint32_t kSimAlarmOneIn = 50;  // chance of an alarm with a report
constexpr unsigned kSimMillivoltsFull = 4200;
constexpr unsigned kSimMillivoltsLow = 3600;
constexpr int64_t kSimDrainMsPerMillivolt = 6000;  // full to low in an hour, then charged again

enum class SimState : uint8_t {
    waiting,     // no connection; a backoff timer may run
    queued,      // waiting for a connection slot
    connecting,  // connect in progress
    logging_in,  // login sent, reply awaited
    online,      // logged in: reports and answers
    closing,     // ending the connection: queue flushed, then half-closed, then EOF awaited
    stopped,     // the run is over for this tracker
};

// What a tracker does once its connection has ended.
enum class SimThen : uint8_t { backoff, reconnect, stop };

// How every tracker of a run behaves.
struct SimBehaviour {
    const SimRoute *route = nullptr;
    int64_t interval_ms = 10000;  // between reports; 0: no reports, only answers
};

struct SimTracker {
    uint64_t imei;
    uint32_t rng;               // xorshift state
    SimState state;
    SimThen then;               // for closing
    bool tried;                 // has made a connection attempt
    bool shut;                  // write side shut down
    bool in_stray;              // dropping stray bytes (counted once per run)
    uint8_t failures;           // consecutive failed attempts, for the backoff
    uint8_t reports_since_status;
    uint8_t counted_len;        // entries in counted
    uint16_t serial;            // of the last packet sent
    uint16_t login_serial;
    unsigned speed_kmh;
    unsigned satellites;
    int fd;                     // -1 without a connection
    int64_t started_ms;         // when the present state began
    int64_t next_report_ms;
    double start_m;             // where on the route the tracker starts
    int64_t voltage_phase_ms;
    size_t in_len;              // bytes received and not yet framed, oldest first
    size_t out_len;             // bytes queued for the server, oldest first
    // Counted packets still in the queue: the queue offset of their end, and
    // whether each is a report or an answer.
    uint16_t counted_end[kSimCountedMax];
    bool counted_report[kSimCountedMax];
    uint8_t in[kSimInSize];
    uint8_t out[kSimOutSize];
};

uint32_t sim_random(SimTracker &t);

void sim_tracker_init(SimTracker &t, uint64_t imei, uint32_t seed, const SimRoute &route);
// A new connection is up: clears the buffers and queues the login.
void sim_tracker_begin(SimTracker &t, SimFaultLog &log, SimCounters &c);
// Frames and handles what in holds; answers go into the send queue. Returns
// true when the login reply came with this input.
bool sim_tracker_input(SimTracker &t, int64_t now_ms, SimFaultLog &log, SimCounters &c);
// The first report of a connection comes at a random point of the first
// interval, so trackers that log in together do not report together.
void sim_tracker_online(SimTracker &t, const SimBehaviour &b, int64_t now_ms);
// Queues the report due at now (with a status packet or an alarm now and
// then) and sets the next report's time.
void sim_tracker_report(SimTracker &t, const SimBehaviour &b, int64_t now_ms, int64_t wall_s, SimFaultLog &log,
                        SimCounters &c);
// n bytes left the front of the send queue; counts the packets that went whole.
void sim_tracker_written(SimTracker &t, size_t n, SimCounters &c);

// The simulated battery at now: full to low over an hour, then again.
unsigned sim_millivolts(const SimTracker &t, int64_t now_ms);
// The answer text to a command (its line end included or not); at most
// kSimAnswerTextMax characters are written to out, no terminator.
size_t sim_answer(const SimTracker &t, int64_t now_ms, const char *command, size_t n, char *out);
