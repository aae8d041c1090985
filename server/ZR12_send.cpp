// SPDX-License-Identifier: Apache-2.0
// Queueing outbound packets and their traces.
#include "ZR12_send.h"

#include "crc16.h"
#include "log_sink.h"
#include "util.h"

#include <cstring>

bool queue_packet(OutQueue out, const LogSink &log, const Packet &packet, int64_t now)
{
    size_t d = data_length(packet);
    size_t total = kShortHeader + d + kTrailer;
    // Compared against the room left, which relies on *out.len never exceeding kBufSize: the
    // unsigned subtraction would wrap otherwise.
    if (total > kBufSize - *out.len) {
        sink_failure(log, now, "output queue full, dropped packet of protocol number %u\n", packet.head.protocol);
        return false;
    }
    uint8_t *p = out.buf + *out.len;
    uint8_t *q = p;
    memcpy(q, &packet.head, kShortHeader);
    q += kShortHeader;
    // Only the d used bytes are copied, so the serial follows the data on the wire without the
    // unused rest of the field.
    memcpy(q, packet.data, d);
    q += d;
    memcpy(q, packet.serial, 2);
    memcpy(q + 2, packet.crc, 2);
    memcpy(q + 4, packet.stop, 2);
    *out.len += total;
    *out.total += total;

    if (sink_keeps(log, LogLevel::full)) {
        sink_trace(log, now, "sent response: ");
        sink_array(log, p, total);
        sink_printf(log, "\n");
    }
    return true;
}

SendResult queue_command(OutQueue out, const LogSink &log, const char *text, int64_t now)
{
    static const uint8_t zero_serial[2] = {0, 0};
    size_t n = strnlen(text, kCommandTextMax + 1);
    if (n > kCommandTextMax) {
        sink_failure(log, now, "command of %zu characters refused: longer than %zu\n", strlen(text), kCommandTextMax);
        return SendResult::too_long;
    }
    Packet p = create_response(kProtoCommand, zero_serial);
    // Counts the four zero bytes and the text: "STATUS#" has 7 characters, giving 11 here and 17
    // in the length byte below.
    p.data[0] = static_cast<uint8_t>(n + 4);
    memset(p.data + 1, 0, 4);
    memcpy(p.data + 5, text, n);
    // Five bytes before the text and the 5 of an empty packet; 245 characters give 255, the most a
    // byte holds.
    p.head.length = static_cast<uint8_t>(n + 10);
    // Replaces the checksum create_response made before the data and length were set.
    crc16_to_wire(crc16(p), p.crc);
    return queue_packet(out, log, p, now) ? SendResult::queued : SendResult::queue_full;
}
