// SPDX-License-Identifier: Apache-2.0
// Bytes that begin no packet: stray bytes, logged at a bounded rate, and
// long-form packets too long for the input buffer, skipped whole.
#pragma once

#include <cstddef>
#include <cstdint>

struct Connection;

constexpr uint32_t kStrayLinesPerWindow = 100;  // stray bytes logged one by one in a window
constexpr int64_t kStrayWindow = 60;            // seconds

struct StrayInput {
    uint64_t skip;          // bytes of an over-long packet still to be discarded as they arrive
    int64_t window_start;   // when the current window of stray bytes began
    uint32_t logged;        // stray bytes of the window logged one by one
    uint64_t unlogged;      // stray bytes of the window only counted
};

void reset_stray_input(StrayInput &s);
// Drops the byte at the front of in_buf, which starts no packet: the usual
// line for the first 100 of a window, a count for the rest.
void drop_stray_byte(Connection &c, int64_t now);
// The long-form packet at the front of in_buf has a length field above what
// can be held (its header is buffered): one line, then its bytes are
// discarded as they arrive.
void skip_long_packet(Connection &c, size_t length_field, int64_t now);
// Discards buffered bytes of a packet being skipped; false when there are none.
bool discard_skipped(Connection &c);
// Once the window is over, writes the count of the stray bytes not logged in
// it and lets the next stray byte begin a new window.
void close_stray_window(Connection &c, int64_t now);
// When close_stray_window has a count to write; INT64_MAX when it has none.
int64_t stray_count_due(const Connection &c);
