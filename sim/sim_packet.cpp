// SPDX-License-Identifier: Apache-2.0
// Tracker packets built on the server's packet record and checksum, and
// server packets read through the server's own framing rule.
#include "sim_packet.h"

#include "ZR12_frame.h"
#include "ZR12_packet.h"
#include "crc16.h"
#include "utc_stamp.h"

#include <cmath>
#include <cstring>

SimStamp sim_stamp(int64_t unix_seconds)
{
    utc_fields f;
    utc_from_time(unix_seconds, f);
    return SimStamp{static_cast<unsigned>(f.year), static_cast<unsigned>(f.month), static_cast<unsigned>(f.day),
                    static_cast<unsigned>(f.hour), static_cast<unsigned>(f.minute), static_cast<unsigned>(f.second)};
}

static void put16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

static void put32(uint8_t *p, uint32_t v)
{
    put16(p, static_cast<uint16_t>(v >> 16));
    put16(p + 2, static_cast<uint16_t>(v & 0xFFFF));
}

/* ---- packets */

size_t sim_short_packet(uint8_t protocol, const uint8_t *data, size_t len, uint16_t serial, uint8_t *out,
                        size_t room)
{
    size_t total = kShortHeader + len + kTrailer;
    if (len > kShortDataMax || total > room)
        return 0;
    Packet p = get_basic_packet();
    p.head.length = static_cast<uint8_t>(len + 5);
    p.head.protocol = protocol;
    if (len > 0)
        memcpy(p.data, data, len);
    put16(p.serial, serial);
    crc16_to_wire(crc16(p), p.crc);

    memcpy(out, &p.head, kShortHeader);
    memcpy(out + kShortHeader, p.data, len);
    memcpy(out + kShortHeader + len, p.serial, 2);
    memcpy(out + kShortHeader + len + 2, p.crc, 2);
    memcpy(out + kShortHeader + len + 4, p.stop, 2);
    return total;
}

size_t sim_long_packet(uint8_t protocol, const uint8_t *data, size_t len, uint16_t serial, uint8_t *out,
                       size_t room)
{
    size_t total = kLongHeader + len + kTrailer;
    if (len > kLongDataMax || total > room)
        return 0;
    out[0] = out[1] = kLongStart;
    put16(out + 2, static_cast<uint16_t>(len + 5));
    out[4] = protocol;
    if (len > 0)
        memcpy(out + kLongHeader, data, len);
    uint8_t *trailer = out + kLongHeader + len;
    put16(trailer, serial);
    // The server carries a long-form checksum without checking it; a tracker
    // computes it over the same span as in the short form.
    crc16_to_wire(crc16_bytes(out + 2, static_cast<size_t>(trailer + 2 - (out + 2))), trailer + 2);
    trailer[4] = 0x0D;
    trailer[5] = 0x0A;
    return total;
}

/* ---- data fields */

size_t sim_login_data(uint64_t imei, uint8_t out[kSimImeiBytes])
{
    for (size_t i = 0; i < kSimImeiBytes; i++)
        out[i] = static_cast<uint8_t>(imei >> (8 * (kSimImeiBytes - 1 - i)));
    return kSimImeiBytes;
}

// Degrees as the raw unsigned value the server divides by 1,800,000.
static uint32_t raw_degrees(double deg)
{
    double raw = std::round(std::fabs(deg) * 1800000.0);
    return raw >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(raw);
}

static uint8_t clamp8(unsigned v) { return static_cast<uint8_t>(v > 255 ? 255 : v); }

// The location block, 18 bytes:
//
//   0          6             7          11         15      16
//   +----------+-------------+----------+----------+-------+--------+
//   | UTC time | 0xC0 | sats | lat      | lon      | speed | course |
//   | YMDhms   |             | x 1.8e6  | x 1.8e6  | km/h  | status |
//   +----------+-------------+----------+----------+-------+--------+
//
// The course/status word: bits 0-9 the course, bit 10 north, bit 11 west,
// bit 12 a GPS fix; the coordinates are their absolute values.
size_t sim_location_data(const SimFix &fix, const SimStamp &at, uint8_t out[kSimLocationSize])
{
    out[0] = clamp8(at.year - 2000);
    out[1] = clamp8(at.month);
    out[2] = clamp8(at.day);
    out[3] = clamp8(at.hour);
    out[4] = clamp8(at.minute);
    out[5] = clamp8(at.second);
    out[6] = static_cast<uint8_t>(0xC0 | (fix.satellites & 0x0F));
    put32(out + 7, raw_degrees(fix.lat));
    put32(out + 11, raw_degrees(fix.lon));
    out[15] = clamp8(fix.speed_kmh);
    // The course/status word: the hemispheres, which the unsigned
    // coordinates cannot carry, and a GPS fix, as a receiver with a position
    // reports them.
    unsigned word = (fix.course % 360) | kSimFixBit | (fix.lat >= 0 ? kSimNorthBit : 0u) |
                    (fix.lon < 0 ? kSimWestBit : 0u);
    put16(out + 16, static_cast<uint16_t>(word));
    return kSimLocationSize;
}

size_t sim_status_data(const SimStatusWord &w, uint8_t out[kSimStatusWordSize])
{
    out[0] = static_cast<uint8_t>((w.acc ? 0x01 : 0) | (w.charged ? 0x02 : 0) | (w.alarm ? 0x04 : 0) |
                                  ((w.located & 7) << 3) | (w.power ? 0x40 : 0));
    out[1] = static_cast<uint8_t>(w.voltage_level > 6 ? 6 : w.voltage_level);
    out[2] = static_cast<uint8_t>(w.signal_level > 4 ? 4 : w.signal_level);
    out[3] = w.alarm_code;
    return kSimStatusWordSize;
}

size_t sim_alarm_data(const SimFix &fix, const SimStamp &at, const SimStatusWord &w, uint8_t out[kSimAlarmSize])
{
    // The cell the tracker is booked into; the server skips it by its length.
    static const uint8_t cell[kSimCellSize] = {0x01, 0xCC, 0x00, 0x28, 0x7D, 0x00, 0x1F, 0xB8};
    size_t n = sim_location_data(fix, at, out);
    out[n++] = kSimCellSize;
    memcpy(out + n, cell, kSimCellSize);
    n += kSimCellSize;
    n += sim_status_data(w, out + n);
    return n;
}

size_t sim_answer_data(const uint8_t flags[4], const char *text, size_t n,
                       uint8_t out[kSimAnswerPreamble + kSimAnswerTextMax])
{
    memcpy(out, flags, 4);
    out[4] = 0;
    if (n > kSimAnswerTextMax)
        n = kSimAnswerTextMax;
    memcpy(out + kSimAnswerPreamble, text, n);
    return kSimAnswerPreamble + n;
}

/* ---- framing */

SimFrame sim_frame(const uint8_t *buf, size_t len, SimInbound &out)
{
    const Frame f = frame_packet(buf, len);
    switch (f.kind) {
    case FrameKind::need_more:
        return SimFrame::need_more;
    case FrameKind::stray_byte:
    case FrameKind::too_long:
        // The server sends only the short form; a tracker that met a
        // long-form packet too long to hold would drop its first byte and
        // look again, as it does for any byte that starts no packet.
        return SimFrame::stray_byte;
    case FrameKind::packet:
        break;
    }
    out.length = f.length;
    out.long_form = f.long_form;
    out.protocol = f.protocol;
    out.data = buf + f.header;
    out.data_len = f.data_length;
    const uint8_t *trailer = out.data + f.data_length;
    out.serial[0] = trailer[0];
    out.serial[1] = trailer[1];
    out.intact = trailer[4] == 0x0D && trailer[5] == 0x0A;
    // The checksum covers the length byte, the protocol number, the data and
    // the serial number.
    if (out.intact && !out.long_form)
        out.intact = crc16_bytes(buf + 2, 2 + f.data_length + 2) == crc16_from_wire(trailer + 2);
    return SimFrame::packet;
}

bool sim_command_text(const SimInbound &in, const uint8_t **flags, const char **text, size_t *n)
{
    if (in.long_form || in.protocol != kProtoCommand || in.data_len < 5)
        return false;
    // The command length byte counts the four flag bytes and the text; the
    // packet's own length is what bounds the text.
    *flags = in.data + 1;
    *text = reinterpret_cast<const char *>(in.data + 5);
    *n = in.data_len - 5;
    return true;
}
