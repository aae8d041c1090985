// SPDX-License-Identifier: Apache-2.0
// The writers over a log sink.
#include "log_sink.h"

bool log_keeps(const LogSink &log, LogLevel level) { return log.keeps(log.log, level); }

#define STAMPED(name, level)                                            \
    void name(const LogSink &log, int64_t now, const char *format, ...) \
    {                                                                   \
        va_list args;                                                   \
        va_start(args, format);                                         \
        log.line(log.log, level, now, format, args);                    \
        va_end(args);                                                   \
    }
STAMPED(log_line, LogLevel::events)
STAMPED(log_failure, LogLevel::off)
STAMPED(log_trace, LogLevel::full)
#undef STAMPED

void logprintf(const LogSink &log, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log.more(log.log, format, args);
    va_end(args);
}

void log_array(const LogSink &log, const uint8_t *bytes, uint64_t count)
{
    // Nothing is written before the login, at whatever level.
    if (!log_keeps(log, LogLevel::off))
        return;
    for (uint64_t i = 0; i < count; i++)
        logprintf(log, "%x ", bytes[i]);
}
