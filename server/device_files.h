// The device files of a logged-in connection (location, diagnostic log, events,
// command output, status): their storage in the record and the writers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct Connection;

constexpr size_t kLineMax = 16384;      // longest diagnostic line: a long-form packet's trace
constexpr size_t kShownPathMax = 64;    // device paths are 26 to 37 characters
constexpr size_t kMinPathChars = 16;    // a writer needs a path longer than 15 characters

// An appending device file. Text is gathered here until its line is complete
// and then goes to the file in a single append, so lines of two children that
// write the same file never interleave.
struct DeviceStream {
    int fd;                      // valid while the record's stream field points here
    bool dirty;                  // written since the last sync
    bool failing;                // a failure was reported and no write has succeeded since
    size_t pending_len;          // bytes of the line being gathered
    char path[kShownPathMax];
    char pending[kLineMax];
};

// The four appending files, in the order of the record's stream fields.
enum class DeviceFile { log, gps, event, command_output };
constexpr size_t kDeviceStreams = 4;

// Storage behind the record's four stream fields, one slot each. A stream is
// open exactly when its field is not null; the field then points at its slot.
struct DeviceFiles {
    DeviceStream slot[kDeviceStreams];
    bool status_failing;         // a status-file failure was reported
};

// The record's stream field of a file: null while the file is closed.
DeviceStream *&device_stream(Connection &c, DeviceFile f);

// Every stream closed, nothing pending, no failure reported.
void reset_device_files(Connection &c);
// Closes every open device stream, after writing out any unfinished line and
// syncing; a record without open streams is left as it is.
void close_device_files(Connection &c);
// Makes every line written so far durable (fdatasync of each file written
// since the last call). The loop calls it before taking the next packet.
void sync_device_files(Connection &c);

void gpsvfprintf(Connection &c, const char *format, va_list args);
void logvfprintf(Connection &c, const char *format, va_list args);
void eventvfprintf(Connection &c, const char *format, va_list args);
void commandvfprintf(Connection &c, const char *format, va_list args);
void statusvfprintf(Connection &c, const char *format, va_list args);

void gpsprintf(Connection &c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void logprintf(Connection &c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void eventprintf(Connection &c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void commandprintf(Connection &c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void statusprintf(Connection &c, const char *format, ...) __attribute__((format(printf, 2, 3)));

// True when the diagnostic log would be written: logged in, with a path.
bool log_enabled(const Connection &c);
// Stamped lines carry now, the time of the pass that writes them.
void log_time(Connection &c, int64_t now);
void log_line(Connection &c, int64_t now, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_array(Connection &c, const uint8_t *bytes, uint64_t count);
void log_command_response(Connection &c, int64_t now, const char *text);

// Writes the UTC stamp "YYYY-MM-DDTHH:MM:SSZ," of t into out; returns its length.
size_t format_stamp(int64_t t, char *out, size_t size);
