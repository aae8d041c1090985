// SPDX-License-Identifier: Apache-2.0
// The writers over a log sink.
#include "log_sink.h"

// Each writer passes its arguments to one of the sink's function pointers with log.log as the
// context; a stamped call begins a line, and sink_printf and sink_array extend it.
bool sink_keeps(const LogSink &log, LogLevel level) { return log.keeps(log.log, level); }

// No level is tested here: it goes to the line callback together with the unformatted arguments.
#define STAMPED(name, level)                                            \
    void name(const LogSink &log, int64_t now, const char *format, ...) \
    {                                                                   \
        va_list args;                                                   \
        va_start(args, format);                                         \
        log.line(log.log, level, now, format, args);                    \
        va_end(args);                                                   \
    }
STAMPED(sink_line, LogLevel::events)
STAMPED(sink_failure, LogLevel::off)
STAMPED(sink_trace, LogLevel::full)
#undef STAMPED

void sink_printf(const LogSink &log, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log.more(log.log, format, args);
    va_end(args);
}

void sink_array(const LogSink &log, const uint8_t *bytes, uint64_t count)
{
    // Nothing is written before the login, at whatever level.
    if (!sink_keeps(log, LogLevel::off))
        return;
    // Bytes are not zero-padded: 0x0a then 0xff gives "a ff ", and a count of 0 adds nothing.
    for (uint64_t i = 0; i < count; i++)
        sink_printf(log, "%x ", bytes[i]);
}
