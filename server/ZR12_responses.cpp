// SPDX-License-Identifier: Apache-2.0
// Long-form packets: their dispatcher, the text dump of their data, and the
// tracker's command responses with the periodic removal of its padding.
#include "ZR12_responses.h"

#include "ZR12_packet.h"
#include "connection.h"
#include "text_escape.h"

#include <cstring>

constexpr size_t kTextBufSize = 4096;
constexpr size_t kPreamble = 5;          // response bytes before the text
constexpr size_t kRemovalPeriod = 251;
constexpr size_t kRemovalSize = 6;

void log_current_packet_ascii(Connection &c, const Inbound &in, int64_t now)
{
    if (!sink_keeps(c.log, LogLevel::full))
        return;
    // Each data byte escaped, then a blank: the dump stays one line.
    char dump[kLongDataMax * (kEscapedMax + 1) + 1];
    size_t n = 0;
    for (size_t i = 0; i < in.length && i < kLongDataMax; i++) {
        n += escape_byte(in.data[i], dump + n);
        dump[n++] = ' ';
    }
    dump[n] = '\0';
    sink_trace(c.log, now, "package data as ascii : ");
    sink_printf(c.log, "%s\n", dump);
}

// Takes 6 bytes out at every 251st position of the text, counting positions
// in the text as it shortens. Trackers pad long answers this way.
static void periodic_removal(char *buf, size_t counter)
{
    for (size_t p = 1; p < counter; p++) {
        if (p % kRemovalPeriod != 0)
            continue;
        if (counter - p < kRemovalSize)
            break;
        memmove(buf + p, buf + p + kRemovalSize, counter - p - kRemovalSize);
        counter -= kRemovalSize;
    }
}

void process_command_response(Connection &c, const Inbound &in, int64_t now)
{
    size_t d = in.length;
    // A response too short to hold its preamble has no text to record.
    if (d < kPreamble)
        return;
    char text[kTextBufSize] = {};
    memcpy(text, in.data + kPreamble, d - kPreamble);
    periodic_removal(text, d);
    // Stored escaped, so a line end or a control byte in the tracker's text
    // cannot start a line of its own or forge one.
    char shown[kTextBufSize * kEscapedMax + 1];
    escape_text(reinterpret_cast<const uint8_t *>(text), strnlen(text, sizeof text), shown);
    sink_line(c.log, now, "command response of length %u : %s\n", static_cast<unsigned>(d), shown);
    device_command_response(c.files, now, shown);
    if (memcmp(text, "Battery:", 8) == 0)
        statusprintf(c, "%s\n", shown);
}

/* ---- dispatch */

void process_v2(Connection &c, const Inbound &in, int64_t now)
{
    // Every long-form packet's data goes to the diagnostic log as text.
    log_current_packet_ascii(c, in, now);
    if (in.protocol == kProtoCommandResponse)
        process_command_response(c, in, now);
}
