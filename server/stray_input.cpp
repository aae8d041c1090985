// SPDX-License-Identifier: Apache-2.0
// Stray bytes and over-long packets: what framing drops, and the lines it
// writes about them without letting a stream of garbage fill the log.
#include "stray_input.h"

#include "log_sink.h"

void reset_stray_input(StrayInput &s)
{
    s.skip = 0;
    s.window_start = 0;
    s.logged = 0;
    s.unlogged = 0;
}

void close_stray_window(StrayInput &s, const LogSink &log, int64_t now)
{
    if (s.logged == 0 && s.unlogged == 0)
        return;
    // A clock set back ends the window too, rather than stretching it.
    if (now >= s.window_start && now - s.window_start < kStrayWindow)
        return;
    if (s.unlogged > 0)
        sink_failure(log, now, "invalid header bytes not logged in the last minute: %llu\n",
                    static_cast<unsigned long long>(s.unlogged));
    s.logged = 0;
    s.unlogged = 0;
}

int64_t stray_window_due(const StrayInput &s)
{
    return s.unlogged > 0 ? s.window_start + kStrayWindow : INT64_MAX;
}

static void note_stray_byte(StrayInput &s, const LogSink &log, uint8_t byte, int64_t now)
{
    // Before the login nothing is logged, so nothing is counted either.
    if (!sink_keeps(log, LogLevel::off))
        return;
    close_stray_window(s, log, now);
    if (s.logged == 0 && s.unlogged == 0)
        s.window_start = now;
    if (s.logged < kStrayLinesPerWindow) {
        sink_failure(log, now, "invalid header starting with byte: %u\n", byte);
        s.logged++;
    } else {
        s.unlogged++;
    }
}

size_t take_skipped(StrayInput &s, size_t buffered)
{
    size_t n = buffered < s.skip ? buffered : static_cast<size_t>(s.skip);
    s.skip -= n;
    return n;
}

size_t drop_unframed(StrayInput &s, const LogSink &log, const Frame &f, const uint8_t *front, size_t buffered,
                     int64_t now)
{
    if (f.kind == FrameKind::stray_byte) {
        note_stray_byte(s, log, front[0], now);
        return 1;
    }
    if (f.kind != FrameKind::too_long)
        return 0;
    sink_failure(log, now, "long-form packet of length %zu skipped: longer than %zu\n", f.length_field,
                 kLongLengthMax);
    s.skip = f.length;
    return take_skipped(s, buffered);
}
