// SPDX-License-Identifier: Apache-2.0
// Bytes that begin no packet: stray bytes, logged at a bounded rate, and
// long-form packets too long for the input buffer, skipped whole. This part
// keeps the count and says what to drop; the protocol step drops it from the
// input buffer.
#pragma once

#include "ZR12_frame.h"

#include <cstddef>
#include <cstdint>

struct LogSink;

constexpr uint32_t kStrayLinesPerWindow = 100;  // stray bytes logged one by one in a window
constexpr int64_t kStrayWindow = 60;            // seconds

struct StrayInput {
    uint64_t skip;          // bytes of an over-long packet still to be discarded as they arrive
    int64_t window_start;   // when the current window of stray bytes began
    uint32_t logged;        // stray bytes of the window logged one by one
    uint64_t unlogged;      // stray bytes of the window only counted
};

void reset_stray_input(StrayInput &s);
// The front of the input, framed as f, begins no packet that can be taken:
// returns how many of its buffered bytes go. A stray byte goes alone, with
// the usual line for the first 100 of a window and a count for the rest. A
// long-form packet too long to hold gets one line, and its bytes go as they
// arrive.
size_t drop_unframed(StrayInput &s, const LogSink &log, const Frame &f, const uint8_t *front, size_t buffered,
                     int64_t now);
// Of the buffered bytes at the front of the input, how many belong to the
// packet being skipped; they are counted off as discarded.
size_t take_skipped(StrayInput &s, size_t buffered);
// Once the window is over, writes the count of the stray bytes not logged in
// it and lets the next stray byte begin a new window.
void close_stray_window(StrayInput &s, const LogSink &log, int64_t now);
// When close_stray_window has a count to write; INT64_MAX when it has none.
int64_t stray_window_due(const StrayInput &s);
