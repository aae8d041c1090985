// The per-connection record that a child owns for its whole life, and the
// device files (location, diagnostic log, events, command output, status) that
// it writes after the tracker has logged in.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr size_t kBufSize = 4096;       // out_buf and in_buf
constexpr size_t kPathSize = 4096;      // each device path, NUL included
constexpr size_t kPacketAreaSize = 4096;
constexpr size_t kLineMax = 16384;      // longest diagnostic line: a long-form packet's trace
constexpr size_t kShownPathMax = 64;    // device paths are 26 to 37 characters
constexpr size_t kMinPathChars = 16;    // a writer needs a path longer than 15 characters

// An appending device file. Text is gathered here until its line is complete
// and then goes to the file in a single append, so lines of two children that
// write the same file never interleave.
struct DeviceStream {
    int fd;                      // -1 while closed
    bool dirty;                  // written since the last sync
    bool failing;                // a failure was reported and no write has succeeded since
    size_t pending_len;          // bytes of the line being gathered
    char path[kShownPathMax];
    char pending[kLineMax];
};

struct Connection {
    uint8_t out_buf[kBufSize];   // bytes for the tracker, oldest first
    uint8_t in_buf[kBufSize];    // bytes received and not yet framed, oldest first
    char gps_path[kPathSize];
    char log_path[kPathSize];
    char event_path[kPathSize];
    char command_output_path[kPathSize];
    char status_path[kPathSize];
    char command_path[kPathSize];
    alignas(8) uint8_t current[kPacketAreaSize];  // Packet of the packet being handled
    DeviceStream *log_file;      // none (nullptr) until the first write after login
    DeviceStream *gps_file;
    DeviceStream *event_file;
    DeviceStream *command_output_file;
    uint64_t out_len;            // bytes queued in out_buf
    uint64_t in_len;             // bytes held in in_buf
    int64_t last_status_request;
    uint8_t logged_in;
    char imei[17];
    int32_t fd;

    // Storage behind the four stream fields, one slot each.
    DeviceStream log_slot, gps_slot, event_slot, command_output_slot;
    bool status_failing;         // a status-file failure was reported
    bool closing;                // ending: handle what arrived, take no new commands
    // Command channel bookkeeping (see command_watch.h).
    bool command_poll_due;       // the command file may hold something new
    bool command_watched;        // the parent tells of changes; else look once a second
    bool command_unemptiable_reported;
    int command_lease_waits;     // polls put off because someone had the file open
};

/* ---- connection.cpp: record */

Connection &new_connection(Connection &c, int fd);
// Closes every open device stream, after writing out any unfinished line and
// syncing; a record without open streams is left as it is.
void close_connection(Connection &c);

/* ---- connection.cpp: device files */

bool openf(DeviceStream *&field, DeviceStream &slot, const char *path);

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
void log_time(Connection &c);
void log_line(Connection &c, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_array(Connection &c, const uint8_t *bytes, uint64_t count);
void log_buffer(Connection &c);
void log_command_response(Connection &c, const char *text);

// Makes every line written so far durable (fdatasync of each file written
// since the last call). The loop calls it before taking the next packet.
void sync_device_files(Connection &c);

// Writes the UTC stamp "YYYY-MM-DDTHH:MM:SSZ," of t into out; returns its length.
size_t format_stamp(int64_t t, char *out, size_t size);
