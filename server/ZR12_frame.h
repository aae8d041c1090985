// SPDX-License-Identifier: Apache-2.0
// The two wire forms of a ZR12 packet, the record that holds one, and the
// framing rule that cuts a byte stream into packets. The rule is a pure
// function over the bytes, so the server's protocol step, the simulator's
// tracker and the fuzz checks all cut the stream the same way.
#pragma once

#include <cstddef>
#include <cstdint>

// Short form (start bytes 0x78 0x78), d data bytes, d + 10 bytes in all:
//
//   0      2        3          4         4+d      6+d     8+d
//   +------+--------+----------+---------+--------+-------+------+
//   | 7878 | length | protocol | data... | serial |  crc  | 0D0A |
//   +------+--------+----------+---------+--------+-------+------+
//            d + 5                                  CRC-16/X.25 of bytes
//                                                   2 .. 5+d, high first
//
// Long form (start bytes 0x79 0x79), d + 11 bytes in all:
//
//   0      2          4          5         5+d      7+d     9+d
//   +------+----------+----------+---------+--------+-------+------+
//   | 7979 | length16 | protocol | data... | serial |  crc  | 0D0A |
//   +------+----------+----------+---------+--------+-------+------+
//            d + 5, high byte first          (checksum carried, not checked)

constexpr uint8_t kShortStart = 0x78;
constexpr uint8_t kLongStart = 0x79;
constexpr size_t kShortHeader = 4;
constexpr size_t kLongHeader = 5;
constexpr size_t kTrailer = 6;           // serial, crc, stop
constexpr size_t kShortDataMax = 250;    // length byte 255
constexpr size_t kLongLengthMax = 4081;  // longer lengths count as this
constexpr size_t kLongDataMax = kLongLengthMax - 5;
// Start bytes, length field and stop bytes around what a long-form length counts.
constexpr size_t kLongFraming = 4 + 2;
constexpr size_t kPacketDataField = 255;

struct ShortHead {
    uint8_t start[2];
    uint8_t length;
    uint8_t protocol;
};

struct LongHead {
    uint8_t start[2];
    uint8_t length[2];  // high byte first
    uint8_t protocol;
};

// Both header views are filled from the first bytes of every inbound packet,
// whatever its form; head.length and head.protocol then hold the two length
// bytes of a long-form packet. Outbound packets are always of the short form.
struct Packet {
    ShortHead head;
    LongHead long_head;
    uint8_t data[kPacketDataField];
    uint8_t serial[2];
    uint8_t crc[2];  // CRC high byte first, as on the wire
    uint8_t stop[2];
};
static_assert(sizeof(Packet) == 270, "Packet must hold its fields without padding");

enum class FrameKind : uint8_t {
    need_more,   // fewer bytes than the packet at the front needs (or than any header)
    packet,      // a whole packet is at the front
    stray_byte,  // the front byte starts no packet
    too_long,    // a long-form packet whose length field is above kLongLengthMax
};

// What the front of a byte stream holds.
struct Frame {
    FrameKind kind;
    bool long_form;       // packet, too_long: the form
    uint8_t protocol;     // packet: the protocol number
    size_t header;        // packet: bytes before the data (kShortHeader or kLongHeader)
    size_t data_length;   // packet: its data bytes
    size_t length;        // packet: bytes it takes at the front; too_long: bytes it takes on the wire
    size_t length_field;  // packet, too_long: the length as sent
};

// Whether the first two bytes are the start bytes of either form.
bool frame_starts_packet(const uint8_t *bytes);
// Data bytes of a packet from its first four bytes: the start bytes tell the
// form, the length byte (or the two length bytes of the long form) the count.
// Never negative; a long-form length above kLongLengthMax counts as that.
size_t frame_data_length(const uint8_t *first_four);
// Looks at the first count bytes of a stream. Nothing is framed before five
// bytes are there, the longest header.
Frame frame_packet(const uint8_t *bytes, size_t count);
