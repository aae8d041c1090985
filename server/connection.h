// SPDX-License-Identifier: Apache-2.0
// The per-connection record that a child owns for its whole life: the listed
// fields, then the sub-records of the parts that keep state of their own.
// Those parts take their sub-record and what else they need, never the whole
// record; the writers and operations named on the record are the thin
// forwards below, which hand each part its share.
#pragma once

#include "ZR12_send.h"
#include "command_channel.h"
#include "device_files.h"
#include "log_sink.h"
#include "presence.h"
#include "stray_input.h"
#include "util.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr size_t kPacketAreaSize = 4096;

struct Connection {
    uint8_t out_buf[kBufSize];   // bytes for the tracker, oldest first
    uint8_t in_buf[kBufSize];    // bytes received and not yet framed, oldest first
    char gps_path[kPathSize];
    char log_path[kPathSize];
    char event_path[kPathSize];
    char command_output_path[kPathSize];
    char status_path[kPathSize];
    char command_path[kPathSize];
    char command_offset_path[kPathSize];  // the server's record of how far command_path is consumed
    alignas(8) uint8_t current[kPacketAreaSize];  // the packet being handled (ZR12_packet.h)
    DeviceStream *log_file;      // null while closed; opened at the first write after login
    DeviceStream *gps_file;
    DeviceStream *event_file;
    DeviceStream *command_output_file;
    uint64_t out_len;            // bytes queued in out_buf
    uint64_t in_len;             // bytes held in in_buf
    int64_t last_status_request; // wall clock, as listed; the interval counts on status_request_mono
    int64_t status_request_mono; // the last status request on the monotonic clock
    int64_t last_receive;        // monotonic: when bytes last arrived; the idle limit counts from here
    int64_t started_mono;        // monotonic: when the record was set up; the login deadline counts from here
    int64_t mono_now;            // monotonic reading of the current pass, taken beside its wall-clock now
    uint8_t logged_in;
    char imei[kImeiText];
    int32_t fd;
    uint64_t out_total;          // bytes ever queued in out_buf: less out_len, those written to the socket

    DeviceFiles files;           // storage behind the stream fields (device_files.cpp)
    CommandChannel command;      // command-file bookkeeping (command_channel.cpp)
    bool closing;                // ending: handle what arrived, take no new commands
    char refused_imei[kImeiText];  // a login refused by the allow-list: the connection ends
    StrayInput stray;            // bytes that begin no packet (stray_input.cpp)
    Presence presence;           // the presence file held while logged in (presence.cpp)
    LogSink log;                 // the diagnostic log, for the parts that write lines to it
    OutQueue out;                // out_buf with its counts, for the parts that queue packets
};

// Sets the record up for a connection accepted at now (wall clock); its
// monotonic times start at the monotonic clock's reading.
Connection &new_connection(Connection &c, int fd, int64_t now);
// Closes every open device stream, after writing out any unfinished line and
// syncing; a record without open streams is left as it is.
void close_connection(Connection &c);

/* ---- device files (device_files.h) */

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
// True when a line of that level would be written: the log is enabled and
// TRACKER_DIAGNOSTIC_LOG keeps the level. A line continued through logprintf
// or log_array is begun only when this holds.
bool log_keeps(const Connection &c, LogLevel level);
// Stamped lines carry now, the time of the pass that writes them.
void log_time(Connection &c, int64_t now);
// Begins a stamped line: log_line for an event of the connection,
// log_failure for something that went wrong (kept at every level),
// log_trace for the per-packet trace (kept only at full).
void log_line(Connection &c, int64_t now, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_failure(Connection &c, int64_t now, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_trace(Connection &c, int64_t now, const char *format, ...) __attribute__((format(printf, 3, 4)));
void log_array(Connection &c, const uint8_t *bytes, uint64_t count);
void log_command_response(Connection &c, int64_t now, const char *text);

DeviceStream *&device_stream(Connection &c, DeviceFile which);
bool device_files_blocked(const Connection &c);
int64_t device_files_retry_at(const Connection &c);
// At the start of a protocol step: true when no line waits, as
// device_files_ready of the files; once waiting lines are all written, a
// presence file that could not be published at the login is published.
bool device_files_ready(Connection &c, int64_t now);
void device_files_end_step(Connection &c, int64_t now, bool log_due);
void sync_device_files(Connection &c);

/* ---- outbound packets (ZR12_send.h), stray input and the command channel */

bool send_data_packet(Connection &c, const Packet &packet, int64_t now);
SendResult send_command(Connection &c, const char *text, int64_t now);

int64_t stray_count_due(const Connection &c);

void start_command_channel(Connection &c, int64_t now);
int64_t command_look_deadline(const Connection &c, int64_t now);
bool command_channel_woken(Connection &c, const ChannelWake &w, int64_t now);
void process_command_file(Connection &c, int64_t now);
void release_command_channel(Connection &c, int64_t now);
