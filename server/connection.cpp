// SPDX-License-Identifier: Apache-2.0
// Setting up and closing the per-connection record, and the forwards that
// hand each part of the connection its share of the record.
#include "connection.h"

#include "ZR12_packet.h"
#include "util.h"

#include <cstring>

// Sets up and closes the record of one connection, and forwards operations on it to the parts that
// do the work. new_connection ties those parts to the record's own buffers, paths and counts; the
// output queue points into the record, so it must stay at its address while in use. Most functions
// below only pick the sub-record and pass the caller's time along; device_files_ready also retries
// a presence file.
Connection &new_connection(Connection &c, int fd, int64_t now)
{
    // Field by field rather than one memset of the whole record: the buffers
    // mean nothing beyond their counts and terminators, and leaving their
    // pages untouched keeps an idle child's memory small.
    c.out_len = c.in_len = 0;
    c.out_total = 0;
    // One terminator makes each path an empty string; the remaining bytes are left untouched.
    c.gps_path[0] = c.log_path[0] = c.event_path[0] = '\0';
    c.command_output_path[0] = c.status_path[0] = c.command_path[0] = c.command_offset_path[0] = '\0';
    // Clears only the size of a Packet, not the whole area of kPacketAreaSize bytes.
    memset(c.current, 0, sizeof(Packet));
    // In the order of DeviceFile, then the status file.
    const DeviceFileFields fields = {
        {&c.log_file, &c.gps_file, &c.event_file, &c.command_output_file},
        {c.log_path, c.gps_path, c.event_path, c.command_output_path, c.status_path},
        &c.logged_in,
    };
    files_reset(c.files, fields);
    c.logged_in = 0;
    memset(c.imei, 0, sizeof c.imei);
    c.closing = false;
    c.log = device_log(c.files);
    c.out = OutQueue{c.out_buf, &c.out_len, &c.out_total};
    reset_stray_input(c.stray);
    presence_reset(c.presence);
    // The channel's context is built from c.out and c.log, so both must be set before this call.
    reset_command_channel(c.command, ChannelContext{c.imei, c.command_path, c.command_offset_path, c.out, c.log});
    c.refused_imei[0] = '\0';
    c.fd = fd;
    c.last_status_request = now;
    c.mono_now = clock_mono();
    // One reading starts the idle limit, the login deadline and the status interval, so all three
    // count from the same instant.
    c.status_request_mono = c.last_receive = c.started_mono = c.mono_now;
    return c;
}

void close_connection(Connection &c)
{
    // The channel was given the log sink at set-up, so it is released while the device files are
    // still open; files_close comes last.
    release_command_channel(c, clock_now());
    presence_withdraw(c.presence);
    files_close(c.files);
}

/* ---- device files */

void gpsvfprintf(Connection &c, const char *format, va_list args)
{
    // Treat args as used up after this call: the caller may only end it with va_end, and needs a
    // va_copy to format the same arguments twice.
    device_vprintf(c.files, DeviceFile::gps, format, args);
}

void logvfprintf(Connection &c, const char *format, va_list args)
{
    device_vprintf(c.files, DeviceFile::log, format, args);
}

void eventvfprintf(Connection &c, const char *format, va_list args)
{
    device_vprintf(c.files, DeviceFile::event, format, args);
}

void commandvfprintf(Connection &c, const char *format, va_list args)
{
    device_vprintf(c.files, DeviceFile::command_output, format, args);
}

void statusvfprintf(Connection &c, const char *format, va_list args) { status_vprintf(c.files, format, args); }

// A variadic function cannot pass its "..." on to another, so each printf-style writer gathers its
// arguments into a va_list and calls its v-counterpart.
#define WRITER(name, vname)                           \
    void name(Connection &c, const char *format, ...) \
    {                                                 \
        va_list args;                                 \
        va_start(args, format);                       \
        vname(c, format, args);                       \
        va_end(args);                                 \
    }
WRITER(gpsprintf, gpsvfprintf)
WRITER(logprintf, logvfprintf)
WRITER(eventprintf, eventvfprintf)
WRITER(commandprintf, commandvfprintf)
WRITER(statusprintf, statusvfprintf)
#undef WRITER

bool log_enabled(const Connection &c) { return device_log_enabled(c.files); }

bool log_keeps(const Connection &c, LogLevel level) { return device_log_keeps(c.files, level); }

void log_time(Connection &c, int64_t now) { device_log_time(c.files, now); }

// Like WRITER, but the level is fixed by the function's name and the line is stamped with the
// caller's now.
#define STAMPED(name, level)                                        \
    void name(Connection &c, int64_t now, const char *format, ...)  \
    {                                                               \
        va_list args;                                               \
        va_start(args, format);                                     \
        device_log_vline(c.files, level, now, format, args);        \
        va_end(args);                                               \
    }
// The level given is the one a line needs in order to be kept, not a switch: LogLevel::off on
// log_failure is what keeps failures at every setting.
STAMPED(log_line, LogLevel::events)
STAMPED(log_failure, LogLevel::off)
STAMPED(log_trace, LogLevel::full)
#undef STAMPED

void log_array(Connection &c, const uint8_t *bytes, uint64_t count) { sink_array(c.log, bytes, count); }

void log_command_response(Connection &c, int64_t now, const char *text)
{
    device_command_response(c.files, now, text);
}

// Returns a reference to the pointer itself, so a caller can replace the stream as well as use it.
DeviceStream *&device_stream(Connection &c, DeviceFile which) { return files_stream(c.files, which); }

bool device_files_blocked(const Connection &c) { return files_blocked(c.files); }

int64_t device_files_retry_at(const Connection &c) { return files_retry_at(c.files); }

bool device_files_ready(Connection &c, int64_t now)
{
    // ready and recovered both let the step go on; blocked leaves the switch and returns false.
    switch (files_ready(c.files, now)) {
    case FilesReady::ready:
        return true;
    case FilesReady::recovered:
        // The folder can be written again: a presence file that could not
        // be published at the login is published now.
        if (c.logged_in && c.presence.fd < 0 && c.presence.failing)
            presence_publish(c.presence, c.imei, now);
        // The result of publishing is not looked at: a presence file that fails again does not
        // hold up the protocol step.
        return true;
    case FilesReady::blocked:
        break;
    }
    return false;
}

void device_files_end_step(Connection &c, int64_t now, bool log_due)
{
    // Takes the monotonic time from the record, not from a parameter, so c.mono_now must already
    // hold the reading of this pass.
    files_end_step(c.files, now, c.mono_now, log_due);
}

void sync_device_files(Connection &c) { files_sync(c.files); }

/* ---- outbound packets, stray input and the command channel */

bool send_data_packet(Connection &c, const Packet &packet, int64_t now)
{
    // The packet goes through c.out, whose counts are the record's own out_len and out_total, so
    // both views of the queue agree.
    return queue_packet(c.out, c.log, packet, now);
}

SendResult send_command(Connection &c, const char *text, int64_t now)
{
    return queue_command(c.out, c.log, text, now);
}

int64_t stray_count_due(const Connection &c) { return stray_window_due(c.stray); }

void start_command_channel(Connection &c, int64_t now) { channel_start(c.command, now); }

int64_t command_look_deadline(const Connection &c, int64_t now)
{
    // The channel's context carries no login flag, so the current one is passed at each call,
    // turned from a byte into a bool.
    return channel_look_deadline(c.command, c.logged_in != 0, now);
}

bool command_channel_woken(Connection &c, const ChannelWake &w, int64_t now)
{
    return channel_woken(c.command, w, c.logged_in != 0, now);
}

void process_command_file(Connection &c, int64_t now) { channel_look(c.command, now); }

// Also called by close_connection, which passes a fresh wall-clock reading because it has no now
// of its own.
void release_command_channel(Connection &c, int64_t now)
{
    channel_release(c.command, now);
}
