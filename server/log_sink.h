// SPDX-License-Identifier: Apache-2.0
// Where a part of a connection writes its diagnostic-log lines. The parts
// that keep state of their own (stray input, the command channel, outbound
// packets) are handed one of these instead of the whole connection record:
// they say what happened, and the device files decide whether and where it
// is written.
#pragma once

#include "util.h"

#include <cstdarg>
#include <cstdint>

struct LogSink {
    void *log;
    // True when a line of that level would be written.
    bool (*keeps)(const void *log, LogLevel level);
    // Begins a line of that level with the stamp of now.
    void (*line)(void *log, LogLevel level, int64_t now, const char *format, va_list args);
    // Continues the line begun last.
    void (*more)(void *log, const char *format, va_list args);
};

bool sink_keeps(const LogSink &log, LogLevel level);
// Begins a stamped line: sink_line for an event of the connection,
// sink_failure for something that went wrong (kept at every level),
// sink_trace for the per-packet trace (kept only at full).
void sink_line(const LogSink &log, int64_t now, const char *format, ...) __attribute__((format(printf, 3, 4)));
void sink_failure(const LogSink &log, int64_t now, const char *format, ...) __attribute__((format(printf, 3, 4)));
void sink_trace(const LogSink &log, int64_t now, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Continues a line, unstamped.
void sink_printf(const LogSink &log, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Continues a line with each byte in lower-case hexadecimal and a blank.
void sink_array(const LogSink &log, const uint8_t *bytes, uint64_t count);
