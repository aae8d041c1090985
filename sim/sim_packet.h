// SPDX-License-Identifier: Apache-2.0
// The tracker's side of the wire: the packets a tracker sends (login, location,
// status, alarm, command answers) and the framing of what the server sends.
#pragma once

#include "ZR12_packet.h"

#include <cstddef>
#include <cstdint>

// Protocol numbers are the server's (ProtocolNumber); a tracker reports its
// location in the form with cell data merged in (kProtoMergedLocation).
constexpr size_t kSimImeiBytes = 8;
constexpr size_t kSimLocationSize = 18;
constexpr size_t kSimStatusWordSize = 4;
constexpr size_t kSimCellSize = 8;      // cell data carried by an alarm
constexpr size_t kSimAlarmSize = kSimLocationSize + 1 + kSimCellSize + kSimStatusWordSize;
constexpr size_t kSimAnswerPreamble = 5;
// Bits of the course/status word (location bytes 16-17) above the course.
constexpr unsigned kSimNorthBit = 1u << 10;
constexpr unsigned kSimWestBit = 1u << 11;
constexpr unsigned kSimFixBit = 1u << 12;
// The server takes 6 bytes out of an answer at every 251st byte of its text;
// a text of up to 251 bytes reaches the command-output file unchanged.
constexpr size_t kSimAnswerTextMax = 251;
constexpr size_t kSimShortMax = 260;    // longest short-form packet
constexpr size_t kSimAnswerPacketMax = 11 + kSimAnswerPreamble + kSimAnswerTextMax;

// A position as the tracker reports it.
struct SimFix {
    double lat;            // degrees, south negative; the wire carries the sign in the course/status word
    double lon;            // degrees, west negative
    unsigned speed_kmh;    // 0 to 255
    unsigned course;       // degrees, 0 to 359
    unsigned satellites;   // 0 to 15
};

// UTC time of a report, as the tracker's clock gives it.
struct SimStamp {
    unsigned year, month, day, hour, minute, second;  // year in full, e.g. 2024
};
SimStamp sim_stamp(int64_t unix_seconds);

/* ---- packets a tracker sends: each returns the bytes written to out, or 0
   when they would not fit into room (nothing is written then). */

// Short form (0x78 0x78) with its CRC-16/X.25; at most 250 data bytes.
size_t sim_short_packet(uint8_t protocol, const uint8_t *data, size_t len, uint16_t serial, uint8_t *out,
                        size_t room);
// Long form (0x79 0x79), its checksum computed the same way.
size_t sim_long_packet(uint8_t protocol, const uint8_t *data, size_t len, uint16_t serial, uint8_t *out,
                       size_t room);

/* ---- data fields: each returns its size */

// The 16 hexadecimal digits of imei, two to a byte, high nibble first.
size_t sim_login_data(uint64_t imei, uint8_t out[kSimImeiBytes]);
// The location block: time, satellites, latitude, longitude, speed, course.
size_t sim_location_data(const SimFix &fix, const SimStamp &at, uint8_t out[kSimLocationSize]);
// The status word: status byte, voltage level, signal level, alarm byte.
struct SimStatusWord {
    bool acc, charged, alarm, power;
    unsigned located;        // 0 to 7
    unsigned voltage_level;  // 0 to 6
    unsigned signal_level;   // 0 to 4
    uint8_t alarm_code;      // 0x00 speeding, 0x02 tracker removed, others unknown to the server
};
size_t sim_status_data(const SimStatusWord &w, uint8_t out[kSimStatusWordSize]);
// The alarm: location block, cell data, status word.
size_t sim_alarm_data(const SimFix &fix, const SimStamp &at, const SimStatusWord &w, uint8_t out[kSimAlarmSize]);
// An answer's data: the four bytes that followed the command's length byte,
// echoed, a zero byte, then the text cut to kSimAnswerTextMax bytes.
size_t sim_answer_data(const uint8_t flags[4], const char *text, size_t n,
                       uint8_t out[kSimAnswerPreamble + kSimAnswerTextMax]);

/* ---- framing of what the server sends */

enum class SimFrame {
    need_more,   // fewer bytes than the packet at the front needs
    packet,      // a whole packet is at the front
    stray_byte,  // the front byte starts no packet; drop it and look again
};

struct SimInbound {
    size_t length;        // bytes the packet takes at the front of the buffer
    bool long_form;
    uint8_t protocol;
    const uint8_t *data;  // into the caller's buffer
    size_t data_len;
    uint8_t serial[2];    // wire order
    bool intact;          // stop bytes right and, for the short form, the checksum
};

// Looks at the front of buf the way the server frames its input.
SimFrame sim_frame(const uint8_t *buf, size_t len, SimInbound &out);

// The text of a server command (protocol 0x80): false when the packet is not
// one or its data are too short to hold the command length and flags.
bool sim_command_text(const SimInbound &in, const uint8_t **flags, const char **text, size_t *n);
