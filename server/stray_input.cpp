// SPDX-License-Identifier: Apache-2.0
// Stray bytes and over-long packets: what framing drops, and the lines it
// writes about them without letting a stream of garbage fill the log.
#include "stray_input.h"

#include "ZR12_packet.h"
#include "connection.h"

#include <cstring>

void reset_stray_input(StrayInput &s)
{
    s.skip = 0;
    s.window_start = 0;
    s.logged = 0;
    s.unlogged = 0;
}

static void drop_front(Connection &c, size_t n)
{
    memmove(c.in_buf, c.in_buf + n, c.in_len - n);
    c.in_len -= n;
}

void close_stray_window(Connection &c, int64_t now)
{
    StrayInput &s = c.stray;
    if (s.logged == 0 && s.unlogged == 0)
        return;
    // A clock set back ends the window too, rather than stretching it.
    if (now >= s.window_start && now - s.window_start < kStrayWindow)
        return;
    if (s.unlogged > 0)
        log_failure(c, now, "invalid header bytes not logged in the last minute: %llu\n",
                 static_cast<unsigned long long>(s.unlogged));
    s.logged = 0;
    s.unlogged = 0;
}

int64_t stray_count_due(const Connection &c)
{
    return c.stray.unlogged > 0 ? c.stray.window_start + kStrayWindow : INT64_MAX;
}

void drop_stray_byte(Connection &c, int64_t now)
{
    StrayInput &s = c.stray;
    // Before the login nothing is logged, so nothing is counted either.
    if (log_enabled(c)) {
        close_stray_window(c, now);
        if (s.logged == 0 && s.unlogged == 0)
            s.window_start = now;
        if (s.logged < kStrayLinesPerWindow) {
            log_failure(c, now, "invalid header starting with byte: %u\n", c.in_buf[0]);
            s.logged++;
        } else {
            s.unlogged++;
        }
    }
    drop_front(c, 1);
}

void skip_long_packet(Connection &c, size_t length_field, int64_t now)
{
    log_failure(c, now, "long-form packet of length %zu skipped: longer than %zu\n", length_field, kLongLengthMax);
    // Start bytes and length field, the bytes the length counts, the stop bytes.
    c.stray.skip = 4 + length_field + 2;
    discard_skipped(c);
}

bool discard_skipped(Connection &c)
{
    if (c.stray.skip == 0 || c.in_len == 0)
        return false;
    size_t n = c.in_len < c.stray.skip ? c.in_len : static_cast<size_t>(c.stray.skip);
    drop_front(c, n);
    c.stray.skip -= n;
    return true;
}
