// SPDX-License-Identifier: Apache-2.0
// Queueing outbound packets (replies and server commands) for the tracker,
// with their traces in the diagnostic log.
#pragma once

#include "ZR12_packet.h"

#include <cstddef>
#include <cstdint>

struct LogSink;

// A connection's output queue: kBufSize bytes at buf, *len of them queued,
// oldest first; *total counts every byte ever queued.
struct OutQueue {
    uint8_t *buf;
    uint64_t *len;
    uint64_t *total;
};

// Appends a short-form packet to the output queue and traces it (stamped now).
// Returns false, queueing nothing and writing a diagnostic line, when the
// whole packet does not fit behind the bytes still waiting.
bool queue_packet(OutQueue out, const LogSink &log, const Packet &packet, int64_t now);

enum class SendResult { queued, queue_full, too_long };
// Queues text as a server command (protocol 0x80). A text of more than 245
// characters is refused whole: its length cannot be told in the length byte.
SendResult queue_command(OutQueue out, const LogSink &log, const char *text, int64_t now);
