// SPDX-License-Identifier: Apache-2.0
// The forwarder: follows the device files of its working folder and publishes
// every stored report to the MQTT broker, at least once, resuming after any
// outage or restart from the state file.
#pragma once

#include "command_relay.h"
#include "device_table.h"
#include "forward_settings.h"
#include "inflight.h"
#include "mqtt_link.h"

#include <cstdint>
#include <vector>

constexpr size_t kReadChunk = 64 * 1024;
constexpr uint64_t kCommitEveryAcks = 1000;
constexpr int64_t kCommitEveryMs = 1000;
constexpr int64_t kProgressEveryMs = 60000;
constexpr int64_t kRetryEveryMs = 1000;      // unreadable files; the scan without inotify
constexpr int64_t kIdleCloseMs = 60000;      // a file unread this long gives up its descriptor
constexpr int64_t kLongestSleepMs = 10000;   // keep-alive housekeeping runs at least this often
constexpr int64_t kStopDrainMs = 2000;       // at a stop, the wait for outstanding acknowledgements

struct forward_counts {
    uint64_t sent = 0;
    uint64_t acked = 0;
    uint64_t skipped = 0;
};

struct forwarder {
    forward_settings settings;
    mqtt_link link;
    device_table table;
    inflight flight;
    command_relay relay;              // presence out, commands in
    int inotify_fd = -1;
    std::vector<char> buf;            // one read of one file
    std::string response;             // the message of an answer to a command
    std::vector<uint32_t> retry;      // files whose last read failed
    forward_counts minute;            // since the last progress line
    uint64_t acks_since_commit = 0;
    int64_t last_commit_ms = 0;
    std::string state_error;          // reported failure to write the state file
    int64_t next_progress_ms = 0;
    int64_t next_retry_ms = 0;
};

// Milliseconds on the monotonic clock: every interval of the forwarder.
int64_t forward_now_ms();

// Runs until SIGTERM or SIGINT. Returns the exit status: 0 after a stop,
// 1 when it cannot start or cannot wait (with a line on standard error).
int forwarder_run(const forward_settings &settings);

// The progress line, without reading any clock: counts of the last minute and
// the backlog (bytes stored but not yet acknowledged, in how many files).
void forward_progress_line(const forward_counts &minute, uint64_t backlog_bytes, uint64_t backlog_files);
