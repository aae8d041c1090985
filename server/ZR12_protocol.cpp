// SPDX-License-Identifier: Apache-2.0
// The protocol step: framing, and the trace and checks of a framed packet
// before it goes to the dispatcher of its form.
#include "ZR12_protocol.h"

#include "ZR12_frame.h"
#include "ZR12_login.h"
#include "ZR12_packet.h"
#include "ZR12_responses.h"
#include "connection.h"
#include "crc16.h"
#include "stray_input.h"

#include <cstring>

/* ---- framing */

bool idle_duties_due(const Connection &c)
{
    return c.in_len == 0 && c.out_len == 0 && c.logged_in && !c.closing && c.command.poll_due;
}

bool process_has_work(const Connection &c)
{
    bool work;
    if (c.in_len == 0)
        work = idle_duties_due(c);
    else
        work = c.stray.skip > 0 || frame_packet(c.in_buf, c.in_len).kind != FrameKind::need_more;
    return work && !files_blocked(c.files);
}

void log_current_packet(Connection &c, const Frame &f, int64_t now)
{
    // The dump is not even formatted unless it is kept.
    if (!sink_keeps(c.log, LogLevel::full))
        return;
    const uint8_t *front = c.in_buf;
    sink_trace(c.log, now, "current packet: ");
    sink_array(c.log, front, kShortHeader);
    sink_array(c.log, front + f.header, f.data_length);
    sink_array(c.log, front + f.header + f.data_length, kTrailer);
    sink_printf(c.log, "\n");
}

// The whole packet at the front of in_buf, framed as f, is traced, checked,
// copied into the packet area and handed to the dispatcher of its form, which
// reads it there alone. A failed check is logged and the packet handled all
// the same. The caller drops it from in_buf.
static void take_packet(Connection &c, const Frame &f, int64_t now)
{
    const uint8_t *front = c.in_buf;
    sink_trace(c.log, now, "packet recieved.\n");
    log_current_packet(c, f, now);
    // The stop bytes, and for the short form the checksum, which covers the
    // bytes from the length byte up to the checksum itself.
    const uint8_t *trailer = front + f.header + f.data_length;
    const bool intact = trailer[4] == 0x0D && trailer[5] == 0x0A &&
                        (f.long_form || crc16_bytes(front + 2, f.header + f.data_length) == crc16_from_wire(trailer + 2));
    const Inbound in = packet_take(c.current, front, f);
    if (!intact)
        sink_failure(c.log, now, "invalid footer bytes or checksum.\n");
    if (in.long_form)
        process_v2(c, in, now);
    else
        process_v1(c, in, now);
}

/* ---- protocol step */

void process(Connection &c, int64_t now)
{
    const bool idle = idle_duties_due(c);
    // While lines wait for a file that cannot be written, nothing new is taken.
    if (!device_files_ready(c, now))
        return;
    const uint64_t queued_before = c.out_len;
    // What the front of in_buf holds: need_more (the zero Frame) unless
    // framed, and nothing is framed while the bytes of an over-long packet
    // are still being skipped.
    Frame f{};
    if (c.stray.skip == 0 && c.in_len >= kLongHeader)
        f = frame_packet(c.in_buf, c.in_len);
    close_stray_window(c.stray, c.log, now);

    // Acts on the front of in_buf, and works out how many of its bytes are
    // used up: none while a packet is not yet whole.
    size_t used = 0;
    if (c.stray.skip > 0 && c.in_len > 0) {
        // Bytes of an over-long packet: gone, nothing else this step.
        used = take_skipped(c.stray, c.in_len);
    } else if (f.kind == FrameKind::stray_byte || f.kind == FrameKind::too_long) {
        // A byte that cannot start a packet, or the start of one too long
        // to hold.
        used = drop_unframed(c.stray, c.log, f, c.in_buf, c.in_len, now);
    } else if (f.kind == FrameKind::packet) {
        take_packet(c, f, now);
        used = f.length;
    } else if (c.in_len == 0 && !c.closing) {
        // The idle duties: with nothing queued either way, the command file
        // is looked at; then the status request, when due.
        if (idle)
            channel_look(c.command, now);
        if (c.mono_now - c.status_request_mono > kStatusRequestInterval) {
            // Renewed even when the queue had no room, so a tracker that
            // stops reading is not asked again at every pass.
            queue_command(c.out, c.log, "STATUS#", now);
            c.last_status_request = now;
            c.status_request_mono = c.mono_now;
        }
    }
    if (used > 0) {
        memmove(c.in_buf, c.in_buf + used, c.in_len - used);
        c.in_len -= used;
    }
    // Stored reports are durable before the next packet is taken; the
    // diagnostic log's lines together, before a reply queued in this step
    // leaves or once the input has run dry.
    const bool log_due = c.out_len > queued_before || !process_has_work(c);
    files_end_step(c.files, now, c.mono_now, log_due);
}
