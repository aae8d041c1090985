// SPDX-License-Identifier: Apache-2.0
// The framing rule over a byte span.
#include "ZR12_frame.h"

bool frame_starts_packet(const uint8_t *b)
{
    return (b[0] == kShortStart && b[1] == kShortStart) || (b[0] == kLongStart && b[1] == kLongStart);
}

static size_t long_length_field(const uint8_t *b) { return static_cast<size_t>(b[2]) << 8 | b[3]; }

size_t frame_data_length(const uint8_t *b)
{
    // The first start byte alone tells the form: a packet that begins 79 78
    // is never framed, but its record still counts as the long form.
    if (b[0] == kLongStart) {
        size_t n = long_length_field(b);
        if (n > kLongLengthMax)
            n = kLongLengthMax;
        return n < 5 ? 0 : n - 5;
    }
    return b[2] < 5 ? 0 : static_cast<size_t>(b[2]) - 5;
}

Frame frame_packet(const uint8_t *bytes, size_t count)
{
    Frame f{};
    f.kind = FrameKind::need_more;
    if (count < kLongHeader)
        return f;
    if (!frame_starts_packet(bytes)) {
        f.kind = FrameKind::stray_byte;
        return f;
    }
    f.long_form = bytes[0] == kLongStart;
    if (f.long_form) {
        f.length_field = long_length_field(bytes);
        if (f.length_field > kLongLengthMax) {
            // Longer than the input buffer and the packet area can hold: it
            // is skipped as it arrives rather than framed.
            f.kind = FrameKind::too_long;
            f.length = kLongFraming + f.length_field;
            return f;
        }
        f.header = kLongHeader;
        f.protocol = bytes[4];
    } else {
        f.length_field = bytes[2];
        f.header = kShortHeader;
        f.protocol = bytes[3];
    }
    f.data_length = frame_data_length(bytes);
    f.length = f.header + f.data_length + kTrailer;
    if (count >= f.length)
        f.kind = FrameKind::packet;
    return f;
}
