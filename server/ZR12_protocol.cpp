// SPDX-License-Identifier: Apache-2.0
// The protocol step: framing, the checks of a framed packet, and the
// short-form and long-form dispatchers.
#include "ZR12_protocol.h"

#include "ZR12_login.h"
#include "ZR12_frame.h"
#include "ZR12_packet.h"
#include "ZR12_reports.h"
#include "ZR12_responses.h"
#include "connection.h"
#include "crc16.h"
#include "stray_input.h"

#include <cstring>

/* ---- dispatch */

static void process_v1(Connection &c, const Inbound &in, int64_t now)
{
    switch (in.protocol) {
    case kProtoLogin:
        init_imei(c, in, now);
        break;
    case kProtoLocation:
    case kProtoLbs:
    case kProtoMergedLocation:
    case kProtoAlarm:
    case kProtoLocation2:
    case kProtoAlarm2:
        process_information_package(c, in, now);
        break;
    case kProtoStatus:
        if (in.length >= kStatusWordSize)
            print_status_info(c, in.data, now);
        queue_packet(c.out, c.log, create_response(in.protocol, in.trailer), now);
        break;
    default:
        break;
    }
}

static void process_v2(Connection &c, const Inbound &in, int64_t now)
{
    // Every long-form packet's data goes to the diagnostic log as text.
    log_current_packet_ascii(c, in, now);
    if (in.protocol == kProtoCommandResponse)
        process_command_response(c, in, now);
}

/* ---- framing */

bool idle_duties_due(const Connection &c)
{
    return c.in_len == 0 && c.out_len == 0 && c.logged_in && !c.closing && c.command.poll_due;
}

bool process_has_work(const Connection &c)
{
    if (files_blocked(c.files))
        return false;
    if (c.stray.skip > 0 && c.in_len > 0)
        return true;
    if (c.in_len > 0)
        return frame_packet(c.in_buf, c.in_len).kind != FrameKind::need_more;
    return idle_duties_due(c);
}

static void drop_front(Connection &c, size_t n)
{
    memmove(c.in_buf, c.in_buf + n, c.in_len - n);
    c.in_len -= n;
}

// Checks the stop bytes and, for the short form, the checksum; a failure is
// logged and the packet handled all the same.
static void check_and_dispatch(Connection &c, const Packet &p, const Inbound &in, int64_t now)
{
    if (in.trailer[4] != 0x0D || in.trailer[5] != 0x0A)
        sink_failure(c.log, now, "invalid footer bytes or checksum.\n");
    else if (!in.long_form && crc16(p) != crc16_from_wire(in.trailer + 2))
        sink_failure(c.log, now, "invalid footer bytes or checksum.\n");

    if (in.long_form)
        process_v2(c, in, now);
    else
        process_v1(c, in, now);
}

// Copies the whole packet at the front of in_buf into the packet area and
// removes it from the buffer; then traces it and hands it on, which read it
// in the packet area alone.
static void take_packet(Connection &c, const Frame &f, int64_t now)
{
    Packet &p = *reinterpret_cast<Packet *>(c.current);
    uint8_t *data = packet_data(c.current);
    uint8_t *trailer = packet_trailer(c.current);
    memcpy(data, c.in_buf + f.header, f.data_length);
    memcpy(trailer, c.in_buf + f.header + f.data_length, kTrailer);
    drop_front(c, f.length);

    Inbound in;
    in.long_form = f.long_form;
    in.protocol = f.protocol;
    in.data = data;
    in.length = f.data_length;
    in.trailer = trailer;

    sink_trace(c.log, now, "packet recieved.\n");
    log_current_packet(c, in, now);
    check_and_dispatch(c, p, in, now);
}

// Acts on what the front of in_buf holds: a whole packet, a byte that cannot
// start one, or the start of a packet too long to hold. A packet not yet
// whole waits.
static void frame_one(Connection &c, int64_t now)
{
    // The packet area's header views show the front bytes whatever they turn
    // out to be, as the trace and the handlers read them there.
    Packet &p = *reinterpret_cast<Packet *>(c.current);
    memcpy(&p.head, c.in_buf, kShortHeader);
    memcpy(&p.long_head, c.in_buf, kLongHeader);
    const Frame f = frame_packet(c.in_buf, c.in_len);
    switch (f.kind) {
    case FrameKind::need_more:
        return;
    case FrameKind::stray_byte:
    case FrameKind::too_long:
        drop_front(c, drop_unframed(c.stray, c.log, f, c.in_buf, c.in_len, now));
        return;
    case FrameKind::packet:
        take_packet(c, f, now);
        return;
    }
}

void log_current_packet(Connection &c, const Inbound &in, int64_t now)
{
    // The dump is not even formatted unless it is kept.
    if (!sink_keeps(c.log, LogLevel::full))
        return;
    sink_trace(c.log, now, "current packet: ");
    sink_array(c.log, c.current, kShortHeader);
    sink_array(c.log, in.data, in.length);
    sink_array(c.log, in.trailer, kTrailer);
    sink_printf(c.log, "\n");
}

/* ---- protocol step */

void process(Connection &c, int64_t now)
{
    const bool idle = idle_duties_due(c);
    // While lines wait for a file that cannot be written, nothing new is taken.
    if (!device_files_ready(c, now))
        return;
    const uint64_t queued_before = c.out_len;
    close_stray_window(c.stray, c.log, now);
    if (idle)
        channel_look(c.command, now);

    if (c.stray.skip > 0 && c.in_len > 0) {
        // Bytes of an over-long packet: gone, nothing else this step.
        drop_front(c, take_skipped(c.stray, c.in_len));
    } else if (c.in_len >= kLongHeader) {
        frame_one(c, now);
    } else if (c.in_len == 0 && !c.closing) {
        if (c.mono_now - c.status_request_mono > kStatusRequestInterval) {
            // Renewed even when the queue had no room, so a tracker that
            // stops reading is not asked again at every pass.
            queue_command(c.out, c.log, "STATUS#", now);
            c.last_status_request = now;
            c.status_request_mono = c.mono_now;
        }
    }
    // Stored reports are durable before the next packet is taken; the
    // diagnostic log's lines together, before a reply queued in this step
    // leaves or once the input has run dry.
    files_end_step(c.files, now, c.mono_now, c.out_len > queued_before || !process_has_work(c));
}
