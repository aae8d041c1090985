// SPDX-License-Identifier: Apache-2.0
// The device files of a logged-in connection (location, diagnostic log, events,
// command output, status): their storage in the record and the writers.
#pragma once

#include "util.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct LogSink;

constexpr size_t kLineMax = 24576;         // longest line made: a long-form packet's escaped text dump
constexpr size_t kLogKeep = 128 * 1024;    // diagnostic-log bytes held while the log cannot be written
constexpr size_t kReportKeep = 32 * 1024;  // the same for the location, event and command-output files
constexpr size_t kShownPathMax = 64;       // device paths are 26 to 37 characters
constexpr size_t kMinPathChars = 16;       // a writer needs a path longer than 15 characters
constexpr int64_t kRetryInterval = 1;      // seconds between attempts at a file that cannot be written

// A device file's lines on their way to it. A line is gathered here until it
// is complete and then goes to the file in a single append, so lines of two
// children that write the same file never interleave. While the file cannot
// be written (it cannot be opened, is not a regular file, or an append
// fails), its whole lines wait here in order for the next attempt.
struct DeviceStream {
    int fd;                    // valid while the record's stream field points here
    uint64_t dev, ino;         // the file fd holds: the path is checked to still name it
    uint64_t looked;           // the step in which the path was last checked
    uint64_t names_seen;       // the names' generation when it was (name_watch.h)
    bool dirty;                // written since the last sync
    bool failing;              // cannot be written: said once, its lines wait
    bool sync_failing;         // a failed sync was said
    bool told_in_log;          // the failure (a refusal) is told in the diagnostic log
    uint8_t notes;             // lines for the diagnostic log still to be written (device_files.cpp)
    bool discarding;           // the line being gathered found no room: dropped up to its end
    size_t whole;              // bytes of whole lines at the front of buf, not yet written
    size_t len;                // those, then the line being gathered
    size_t cap;                // size of buf
    uint64_t lost;             // lines dropped for want of room, not yet reported
    char *buf;                 // this stream's share of DeviceFiles::keep
    char path[kShownPathMax];  // the path as last opened, for the lines that name it
};

// The four appending files, in the order of the record's stream fields.
enum class DeviceFile { log, gps, event, command_output };
constexpr size_t kDeviceStreams = 4;
// The slots: the four appending files, then the status file's latest text.
constexpr size_t kStatusSlot = kDeviceStreams;
constexpr size_t kDeviceSlots = kDeviceStreams + 1;
constexpr size_t kKeepSize = kLogKeep + 3 * kReportKeep + kLineMax;

// The connection record's fields that the device files stand behind: the
// stream fields of the four appending files, the paths of those and of the
// status file (in slot order), and the login flag that gates every writer.
struct DeviceFileFields {
    DeviceStream **stream[kDeviceStreams];
    const char *path[kDeviceSlots];
    const uint8_t *logged_in;
};

// Storage behind the record's four stream fields and the status file. A
// stream is open exactly when its field is not null; the field then points at
// its slot. The fields, the paths and the login flag stay in the record,
// where the login writes them; the storage is told where they are when the
// record is set up.
struct DeviceFiles {
    DeviceStream **field[kDeviceStreams];  // the record's stream fields, in DeviceFile order
    const char *path[kDeviceSlots];        // the record's paths, in slot order
    const uint8_t *logged_in;              // the record's login flag
    DeviceStream slot[kDeviceSlots];
    int64_t retry_at;       // while lines wait: when to try again (wall-clock seconds); else 0
    bool wrote;             // lines went to a file in this step: the free space may be looked at
    uint64_t step;          // protocol steps begun: each path is checked at most once a step
    char keep[kKeepSize];   // the slots' buffers; their pages are touched only when used
};

// Whether an append first checks that the file's name still names the file
// held open, and reopens the name when it does not (a rotation renamed or
// removed it). Always on in the server; a benchmark turns it off to weigh it.
extern bool device_files_follow_renames;

// The record's stream field of a file: null while the file is closed.
DeviceStream *&files_stream(DeviceFiles &f, DeviceFile which);

// Every stream closed, nothing waiting, no failure reported; the record's
// fields bound.
void files_reset(DeviceFiles &f, const DeviceFileFields &fields);
// Writes out what waits (an unfinished line ended by a line end), syncs and
// closes every device stream; says on standard error how many lines of which
// file could not be written. Leaves the files as files_reset does.
void files_close(DeviceFiles &f);

// True while lines wait for a file that cannot be written. The connection
// then takes no packet, reads nothing and sends nothing, so the tracker's
// bytes stay with TCP and the tracker.
bool files_blocked(const DeviceFiles &f);
// When the next attempt at the waiting lines is due; INT64_MAX while none wait.
int64_t files_retry_at(const DeviceFiles &f);
enum class FilesReady {
    ready,      // no line waits
    recovered,  // lines waited, and every one is written now: the folder can be written again
    blocked,    // lines still wait
};
// At the start of a protocol step. A rotation of a file is seen at its first
// append in a step. While lines wait, tries their files again once a second.
FilesReady files_ready(DeviceFiles &f, int64_t now);
// At the end of a protocol step: writes the step's notes about refused files
// to the diagnostic log, makes the stored reports durable (fdatasync of each
// location, event and command-output file written to), and the diagnostic
// log as well when log_due. When the step wrote to a file, the free-space
// check may then look (free_space.h) on the monotonic clock's mono_now.
void files_end_step(DeviceFiles &f, int64_t now, int64_t mono_now, bool log_due);
// Makes every line written so far durable, the diagnostic log's included.
void files_sync(DeviceFiles &f);

// True when a line given to the file would be written: the tracker has
// logged in and the file has its name. Lets a caller skip formatting what
// would be dropped.
bool device_writes(const DeviceFiles &f, DeviceFile which);
// Appends formatted text to one of the four appending files. Nothing is
// written before the login, nor while the file's path is unset.
void device_vprintf(DeviceFiles &f, DeviceFile which, const char *format, va_list args);
// Replaces the status file's text.
void status_vprintf(DeviceFiles &f, const char *format, va_list args);

// True when the diagnostic log would be written: logged in, with a path.
bool device_log_enabled(const DeviceFiles &f);
// True when a line of that level would be written: the log is enabled and
// TRACKER_DIAGNOSTIC_LOG keeps the level.
bool device_log_keeps(const DeviceFiles &f, LogLevel level);
// Writes the stamp of now that begins a diagnostic-log line.
void device_log_time(DeviceFiles &f, int64_t now);
// A stamped line of that level, when the level is kept.
void device_log_vline(DeviceFiles &f, LogLevel level, int64_t now, const char *format, va_list args);
// One stamped line of the command-output file.
void device_command_response(DeviceFiles &f, int64_t now, const char *text);
// The diagnostic log as a sink for the parts of the connection that log.
LogSink device_log(DeviceFiles &f);

// Writes the UTC stamp "YYYY-MM-DDTHH:MM:SSZ," of t into out; returns its length.
size_t format_stamp(int64_t t, char *out, size_t size);
