// SPDX-License-Identifier: Apache-2.0
// The packet record's accessors, and building and queueing outbound packets.
#include "ZR12_packet.h"

#include "connection.h"
#include "crc16.h"

#include <cstddef>
#include <cstring>

/* ---- packet record */

bool validate_startbits(const Packet &p)
{
    return (p.head.start[0] == kShortStart && p.head.start[1] == kShortStart) ||
           (p.head.start[0] == kLongStart && p.head.start[1] == kLongStart);
}

bool is_v2(const Packet &p) { return p.head.start[0] == kLongStart; }

size_t data_length(const Packet &p)
{
    if (is_v2(p)) {
        size_t n = static_cast<size_t>(p.head.length) * 256 + p.head.protocol;
        if (n > kLongLengthMax)
            n = kLongLengthMax;
        return n < 5 ? 0 : n - 5;
    }
    return p.head.length < 5 ? 0 : static_cast<size_t>(p.head.length) - 5;
}

size_t packet_length(const Packet &p)
{
    return (is_v2(p) ? kLongHeader : kShortHeader) + data_length(p) + kTrailer;
}

uint8_t *packet_data(uint8_t *area) { return area + offsetof(Packet, data); }
const uint8_t *packet_data(const uint8_t *area) { return area + offsetof(Packet, data); }

const uint8_t *packet_trailer(const uint8_t *area)
{
    size_t d = data_length(*reinterpret_cast<const Packet *>(area));
    if (d <= kPacketDataField)
        return area + offsetof(Packet, serial);
    return packet_data(area) + d;
}

uint8_t *packet_trailer(uint8_t *area)
{
    return const_cast<uint8_t *>(packet_trailer(static_cast<const uint8_t *>(area)));
}

/* ---- outbound packets */

Packet get_basic_packet()
{
    Packet p{};
    p.head.start[0] = p.head.start[1] = kShortStart;
    p.head.length = 5;
    p.stop[0] = 0x0D;
    p.stop[1] = 0x0A;
    return p;
}

Packet create_response(uint8_t protocol, const uint8_t serial[2])
{
    Packet p = get_basic_packet();
    p.head.protocol = protocol;
    p.serial[0] = serial[0];
    p.serial[1] = serial[1];
    crc16_to_wire(crc16(p), p.crc);
    return p;
}

bool send_data_packet(Connection &c, const Packet &packet, int64_t now)
{
    size_t d = data_length(packet);
    size_t total = kShortHeader + d + kTrailer;
    if (total > kBufSize - c.out_len) {
        log_failure(c, now, "output queue full, dropped packet of protocol number %u\n", packet.head.protocol);
        return false;
    }
    uint8_t *p = c.out_buf + c.out_len;
    uint8_t *q = p;
    memcpy(q, &packet.head, kShortHeader);
    q += kShortHeader;
    memcpy(q, packet.data, d);
    q += d;
    memcpy(q, packet.serial, 2);
    memcpy(q + 2, packet.crc, 2);
    memcpy(q + 4, packet.stop, 2);
    c.out_len += total;
    c.out_total += total;

    if (log_keeps(c, LogLevel::full)) {
        log_trace(c, now, "sent response: ");
        log_array(c, p, total);
        logprintf(c, "\n");
    }
    return true;
}

SendResult send_command(Connection &c, const char *text, int64_t now)
{
    static const uint8_t zero_serial[2] = {0, 0};
    size_t n = strnlen(text, kCommandTextMax + 1);
    if (n > kCommandTextMax) {
        log_failure(c, now, "command of %zu characters refused: longer than %zu\n", strlen(text), kCommandTextMax);
        return SendResult::too_long;
    }
    Packet p = create_response(kProtoCommand, zero_serial);
    p.data[0] = static_cast<uint8_t>(n + 4);
    memset(p.data + 1, 0, 4);
    memcpy(p.data + 5, text, n);
    p.head.length = static_cast<uint8_t>(n + 10);
    crc16_to_wire(crc16(p), p.crc);
    return send_data_packet(c, p, now) ? SendResult::queued : SendResult::queue_full;
}
