// SPDX-License-Identifier: Apache-2.0
// The ZR12 packet record's accessors (the record and the wire forms it
// mirrors are in ZR12_frame.h), protocol numbers, and the building of
// outbound packets.
#pragma once

#include "ZR12_frame.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kCommandTextMax = 245;  // longest text whose length byte fits

// Protocol numbers: the byte after the length.
enum ProtocolNumber : uint8_t {
    kProtoLogin = 0x01,
    kProtoLocation = 0x10,         // location report
    kProtoLbs = 0x11,              // cell-tower report: logged as unknown
    kProtoMergedLocation = 0x12,   // location report with cell-tower data
    kProtoStatus = 0x13,
    kProtoAlarm = 0x16,            // alarm report
    kProtoCommandResponse = 0x21,  // long form: the tracker's answer to a command
    kProtoLocation2 = 0x22,        // location report, later form
    kProtoAlarm2 = 0x26,           // alarm report, later form
    kProtoCommand = 0x80,          // server command
};


// What the handlers read of the packet just framed (ZR12_protocol.cpp),
// whatever its form.
struct Inbound {
    bool long_form;
    uint8_t protocol;
    const uint8_t *data;     // length data bytes
    size_t length;
    const uint8_t *trailer;  // serial (2), crc (2), stop (2)
};

/* ---- ZR12_packet.cpp: packet record */

bool validate_startbits(const Packet &packet);
bool is_v2(const Packet &packet);
// Number of data bytes: never negative, at most 250 (short) or 4076 (long).
size_t data_length(const Packet &packet);
// Whole length of the packet on the wire as the framing counts it.
size_t packet_length(const Packet &packet);

// The packet area keeps a long-form packet's data as one run from the data
// field on. When that run passes the end of the data field, the serial, crc and
// stop bytes are kept right behind the run instead of in their fields. These
// return where they are for the packet the area holds.
uint8_t *packet_data(uint8_t *area);
const uint8_t *packet_data(const uint8_t *area);
uint8_t *packet_trailer(uint8_t *area);
const uint8_t *packet_trailer(const uint8_t *area);
// Copies the whole packet framed as f at front into the packet area: both
// header views from its first bytes, then its data and trailer where the
// area keeps them. Returns what the handlers read of it there.
Inbound packet_take(uint8_t *area, const uint8_t *front, const Frame &f);

/* ---- ZR12_packet.cpp: outbound packets */

Packet get_basic_packet();
Packet create_response(uint8_t protocol, const uint8_t serial[2]);
