// SPDX-License-Identifier: Apache-2.0
// The packet record's accessors and building outbound packets.
#include "ZR12_packet.h"

#include "crc16.h"

#include <cstddef>
#include <cstring>

/* ---- packet record */

static const uint8_t *first_bytes(const Packet &p) { return reinterpret_cast<const uint8_t *>(&p.head); }

bool validate_startbits(const Packet &p) { return frame_starts_packet(first_bytes(p)); }

bool is_v2(const Packet &p) { return p.head.start[0] == kLongStart; }

size_t data_length(const Packet &p) { return frame_data_length(first_bytes(p)); }

size_t packet_length(const Packet &p)
{
    // Six trailer bytes (serial, crc, stop) follow the data in both forms, so only the header size
    // depends on the start byte.
    return (is_v2(p) ? kLongHeader : kShortHeader) + data_length(p) + kTrailer;
}

uint8_t *packet_data(uint8_t *area) { return area + offsetof(Packet, data); }
const uint8_t *packet_data(const uint8_t *area) { return area + offsetof(Packet, data); }

// Where the trailer of a packet of d data bytes stands in the area.
static size_t trailer_offset(size_t d)
{
    // Data that fits its field, even filling it exactly, leaves the trailer in the serial, crc and
    // stop fields; longer data pushes it right behind the run.
    return d <= kPacketDataField ? offsetof(Packet, serial) : offsetof(Packet, data) + d;
}

const uint8_t *packet_trailer(const uint8_t *area)
{
    // The data length comes from the header held in the area, so the header must already be copied
    // in.
    return area + trailer_offset(data_length(*reinterpret_cast<const Packet *>(area)));
}

uint8_t *packet_trailer(uint8_t *area)
{
    return const_cast<uint8_t *>(packet_trailer(static_cast<const uint8_t *>(area)));
}

Inbound packet_take(uint8_t *area, const uint8_t *front, const Frame &f)
{
    Packet &p = *reinterpret_cast<Packet *>(area);
    memcpy(&p.head, front, kShortHeader);
    memcpy(&p.long_head, front, kLongHeader);
    uint8_t *data = packet_data(area);
    uint8_t *trailer = area + trailer_offset(f.data_length);
    memcpy(data, front + f.header, f.data_length);
    memcpy(trailer, front + f.header + f.data_length, kTrailer);
    // The result points into the area, so it holds only until the next packet is taken there.
    return Inbound{f.long_form, f.protocol, data, f.data_length, trailer};
}

/* ---- outbound packets */

Packet get_basic_packet()
{
    Packet p{};
    p.head.start[0] = p.head.start[1] = kShortStart;
    // The length byte counts protocol (1), serial (2) and crc (2), so 5 means no data.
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
    // Computed last, once protocol and serial are set; a caller that later adds data or changes
    // the length must compute it again.
    crc16_to_wire(crc16(p), p.crc);
    return p;
}
