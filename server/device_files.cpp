// SPDX-License-Identifier: Apache-2.0
// The device-file writers: whole lines in one append, lines kept while a file
// cannot be written, failures said once, syncs before the next packet, and
// the status file replaced whole.
#include "device_files.h"

#include "connection.h"
#include "free_space.h"
#include "open_regular.h"
#include "presence.h"
#include "server_metrics.h"
#include "utc_stamp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

bool device_files_follow_renames = true;

/* ---- the record's stream fields */

struct StreamFields {
    DeviceStream *Connection::*stream;
    char (Connection::*path)[kPathSize];
};

// Indexed by DeviceFile.
static constexpr StreamFields kFields[kDeviceStreams] = {
    {&Connection::log_file, &Connection::log_path},
    {&Connection::gps_file, &Connection::gps_path},
    {&Connection::event_file, &Connection::event_path},
    {&Connection::command_output_file, &Connection::command_output_path},
};

// Each slot's share of DeviceFiles::keep, in slot order.
static constexpr size_t kCapacity[kDeviceSlots] = {kLogKeep, kReportKeep, kReportKeep, kReportKeep, kLineMax};

constexpr size_t kLogSlot = static_cast<size_t>(DeviceFile::log);

DeviceStream *&device_stream(Connection &c, DeviceFile f) { return c.*kFields[static_cast<size_t>(f)].stream; }

static DeviceStream *&stream_field(Connection &c, size_t i) { return device_stream(c, static_cast<DeviceFile>(i)); }

static const char *slot_path(const Connection &c, size_t i)
{
    return i == kStatusSlot ? c.status_path : c.*kFields[i].path;
}

static void reset_slot(DeviceStream &s)
{
    s.fd = -1;
    s.dev = s.ino = 0;
    s.looked = 0;
    s.dirty = s.failing = s.sync_failing = s.told_in_log = s.discarding = false;
    s.notes = 0;
    s.whole = s.len = 0;
    s.lost = 0;
    s.path[0] = '\0';
}

void reset_device_files(Connection &c)
{
    size_t offset = 0;
    for (size_t i = 0; i < kDeviceSlots; i++) {
        DeviceStream &s = c.files.slot[i];
        if (i < kDeviceStreams)
            stream_field(c, i) = nullptr;
        reset_slot(s);
        s.buf = c.files.keep + offset;  // only the pointer: the pages stay untouched
        s.cap = kCapacity[i];
        offset += kCapacity[i];
    }
    c.files.retry_at = 0;
    c.files.wrote = false;
    c.files.step = 1;
}

static void remember_path(DeviceStream &s, const char *path)
{
    size_t shown = strnlen(path, sizeof s.path - 1);  // for the lines that name it; a longer path is cut
    memcpy(s.path, path, shown);
    s.path[shown] = '\0';
}

/* ---- failures, said once per file until it recovers */

// Lines for the diagnostic log, written at the end of the step (they need its time).
enum Note : uint8_t { kNoteRefused = 1, kNoteResumed = 2 };

enum class Failure { open_append, refused, write };

// The slot's file cannot be written: said once, on standard error or, when a
// file other than the log is refused, in the diagnostic log.
static void start_failing(DeviceStream &s, size_t i, Failure why, int err)
{
    if (s.failing)
        return;
    s.failing = true;
    s.told_in_log = why == Failure::refused && i != kLogSlot;
    if (s.told_in_log)
        s.notes |= kNoteRefused;
    else if (why == Failure::refused)
        fprintf(stderr, "refused %s: not a regular file\n", s.path);
    else if (why == Failure::open_append)
        fprintf(stderr, "failed to open file for append: %s\n", s.path);
    else
        fprintf(stderr, "failed to write %s: %s\n", s.path, strerror(err));
}

static void report_lost(DeviceStream &s)
{
    if (s.lost == 0)
        return;
    fprintf(stderr, "lost unwritten lines of %s: %llu\n", s.path, static_cast<unsigned long long>(s.lost));
    s.lost = 0;
}

// A write went through: the end of a failure is said where its start was.
static void stop_failing(DeviceStream &s)
{
    if (s.failing) {
        s.failing = false;
        if (s.told_in_log)
            s.notes |= kNoteResumed;
        else
            fprintf(stderr, "resumed writing to %s\n", s.path);
    }
    report_lost(s);
}

static void write_notes(Connection &c, int64_t now)
{
    for (DeviceStream &s : c.files.slot) {
        uint8_t notes = s.notes;
        s.notes = 0;
        if (notes & kNoteRefused)
            log_failure(c, now, "refused %s: not a regular file\n", s.path);
        if (notes & kNoteResumed)
            log_failure(c, now, "resumed writing to %s\n", s.path);
    }
}

static_assert(kDeviceSlots == kMetricFiles, "the metrics count each device file");

static void count_failure(size_t i) { server_counters().write_failures[i].fetch_add(1, std::memory_order_relaxed); }
static void count_stored(size_t i, uint64_t n) { server_counters().lines_stored[i].fetch_add(n, std::memory_order_relaxed); }
static uint64_t lines_in(const char *p, size_t len);

/* ---- opening and appending */

// Syncs the working directory, where every device file lies, so that a file
// just created or renamed there survives a power cut.
static void sync_parent_dir()
{
    int dfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    fsync(dfd);
    close(dfd);
}

// Opens the slot's file for appending unless it is open already. False, with
// the failure said once, when it cannot be opened or is no regular file.
static bool open_stream(Connection &c, size_t i)
{
    DeviceStream *&field = stream_field(c, i);
    if (field != nullptr)
        return true;
    DeviceStream &s = c.files.slot[i];
    const char *path = slot_path(c, i);
    remember_path(s, path);
    int fd = open_regular(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT) {
        fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            sync_parent_dir();
    }
    if (fd < 0) {
        start_failing(s, i, fd == kNotRegular ? Failure::refused : Failure::open_append, errno);
        return false;
    }
    struct stat st;
    fstat(fd, &st);  // open_regular has just done the same on this descriptor
    s.fd = fd;
    s.dev = static_cast<uint64_t>(st.st_dev);
    s.ino = static_cast<uint64_t>(st.st_ino);
    s.looked = c.files.step;
    s.dirty = false;
    field = &s;
    return true;
}

static void sync_stream(DeviceStream *s);

// Files are rotated by renaming them (logrotate, or an operator's mv) and
// then waiting for the writer to start a new file at the name. Every
// connection is a process of its own, so no signal could reach them all in
// time; instead the first append of each protocol step looks at the name
// (once a step keeps the cost to one lstat per file a packet). When it names another
// file, or none, the old file is synced and closed, and the line goes to a
// new file at the name. What was appended before stays whole in the renamed
// file, and once a connection has seen the rename it never appends there
// again. A name that cannot be looked at for another reason (a directory
// without search permission, say) keeps the file that is open.
static void follow_rename(Connection &c, size_t i)
{
    DeviceStream *&field = stream_field(c, i);
    if (field == nullptr || !device_files_follow_renames || field->looked == c.files.step)
        return;
    field->looked = c.files.step;
    struct stat st;
    if (lstat(slot_path(c, i), &st) == 0) {
        if (static_cast<uint64_t>(st.st_ino) == field->ino && static_cast<uint64_t>(st.st_dev) == field->dev)
            return;
    } else if (errno != ENOENT) {
        return;
    }
    sync_stream(field);
    if (close(field->fd) != 0)
        fprintf(stderr, "failed to close %s: %s\n", field->path, strerror(errno));
    field->fd = -1;
    field = nullptr;
}

// Takes back the last `written` bytes appended through fd, so that no piece of
// a line that did not go in whole stays in the file. Bytes another process
// appended behind them meanwhile are not cut: then the piece has to stay.
static void cut_back(int fd, off_t written)
{
    if (written <= 0)
        return;
    off_t end = lseek(fd, 0, SEEK_CUR);  // with O_APPEND: right behind this descriptor's last write
    struct stat st;
    if (end < written || fstat(fd, &st) != 0 || st.st_size != end)
        return;
    if (ftruncate(fd, end - written) != 0) {
        // Nothing more can be done here; the failure is said by the caller.
    }
}

// Appends len bytes in one write. Returns 0 when all of them went in;
// otherwise the file is cut back to the length it had and the errno of the
// failure is returned.
static int append_whole(int fd, const char *p, size_t len)
{
    ssize_t n;
    do
        n = write(fd, p, len);
    while (n < 0 && errno == EINTR);
    if (n >= 0 && static_cast<size_t>(n) == len)
        return 0;
    if (n < 0)
        return errno;
    // A short write: the disk or the file-size limit ran out part way. The
    // rest, tried once, tells which; then everything of this append goes.
    ssize_t m = write(fd, p + n, len - static_cast<size_t>(n));
    int err = m < 0 ? errno : ENOSPC;
    cut_back(fd, n + (m > 0 ? m : 0));
    return err;
}

// Writes the slot's whole lines in one append. True when none waits any more.
static bool write_lines(Connection &c, size_t i)
{
    DeviceStream &s = c.files.slot[i];
    if (s.whole == 0)
        return true;
    follow_rename(c, i);
    if (!open_stream(c, i)) {
        count_failure(i);
        return false;
    }
    int err = append_whole(s.fd, s.buf, s.whole);
    if (err != 0) {
        count_failure(i);
        start_failing(s, i, Failure::write, err);
        return false;
    }
    // The diagnostic log's lines are no reports; counting them would cost a
    // look at every byte it writes.
    if (i != kLogSlot)
        count_stored(i, lines_in(s.buf, s.whole));
    memmove(s.buf, s.buf + s.whole, s.len - s.whole);
    s.len -= s.whole;
    s.whole = 0;
    s.dirty = true;
    c.files.wrote = true;
    stop_failing(s);
    return true;
}

// Replaces the status file by its latest text: written to a temporary file of
// this process, synced, then renamed over the old one, so a reader or a crash
// finds the old text or the new one, never a part. True when the text is in.
static bool write_status(Connection &c)
{
    DeviceStream &s = c.files.slot[kStatusSlot];
    if (s.whole == 0)
        return true;
    remember_path(s, c.status_path);
    char tmp[kPathSize + 32];
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", c.status_path, static_cast<long>(getpid()));
    int fd = open_regular(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == kNotRegular) {
        count_failure(kStatusSlot);
        start_failing(s, kStatusSlot, Failure::refused, 0);
        return false;
    }
    int err = fd < 0 ? errno : 0;
    if (err == 0) {
        ssize_t n = write(fd, s.buf, s.whole);
        if (n < 0 || static_cast<size_t>(n) != s.whole)
            err = n < 0 ? errno : ENOSPC;
        if (err == 0 && fdatasync(fd) != 0)
            err = errno;
        if (close(fd) != 0 && err == 0)
            err = errno;
    }
    struct stat st;
    bool refused = err == 0 && lstat(c.status_path, &st) == 0 && !S_ISREG(st.st_mode);
    if (err == 0 && !refused && rename(tmp, c.status_path) != 0)
        err = errno;
    if (err != 0 || refused) {
        if (fd >= 0)
            unlink(tmp);
        count_failure(kStatusSlot);
        start_failing(s, kStatusSlot, refused ? Failure::refused : Failure::write, err);
        return false;
    }
    sync_parent_dir();
    s.whole = s.len = 0;
    count_stored(kStatusSlot, 1);
    stop_failing(s);
    return true;
}

static bool write_slot(Connection &c, size_t i) { return i == kStatusSlot ? write_status(c) : write_lines(c, i); }

/* ---- gathering lines */

static bool gate(const Connection &c, const char *path)
{
    return c.logged_in == 1 && strnlen(path, kMinPathChars) >= kMinPathChars;
}

// A line is complete: it goes to the file at once, unless the file is failing,
// when it waits for the next attempt.
static void line_complete(Connection &c, size_t i)
{
    DeviceStream &s = c.files.slot[i];
    s.whole = s.len;
    if (!s.failing)
        write_lines(c, i);
}

// Formats into the stream's line; once the text ends a line, the whole line
// goes to the file in one append. A fragment that finds no room (the lines
// waiting for a failing file fill the buffer) drops its whole line, which is
// counted and reported as lost.
static void stream_vprintf(Connection &c, size_t i, const char *format, va_list args)
{
    if (!gate(c, slot_path(c, i)))
        return;
    DeviceStream &s = c.files.slot[i];
    va_list again;
    va_copy(again, args);
    size_t room = s.cap - s.len;
    int n = s.discarding ? -1 : vsnprintf(s.buf + s.len, room, format, args);
    if (n >= 0 && static_cast<size_t>(n) < room) {
        va_end(again);
        s.len += static_cast<size_t>(n);
        if (n > 0 && s.buf[s.len - 1] == '\n')
            line_complete(c, i);
        return;
    }
    // No room: the line being gathered is given up, up to its end.
    static char scratch[kLineMax];
    int m = vsnprintf(scratch, sizeof scratch, format, again);
    va_end(again);
    s.len = s.whole;
    s.discarding = true;
    bool ends = m > 0 && static_cast<size_t>(m) < sizeof scratch && scratch[m - 1] == '\n';
    if (ends) {
        s.discarding = false;
        s.lost++;
        if (!s.failing)
            report_lost(s);
    }
}

void gpsvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, static_cast<size_t>(DeviceFile::gps), format, args);
}

void logvfprintf(Connection &c, const char *format, va_list args) { stream_vprintf(c, kLogSlot, format, args); }

void eventvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, static_cast<size_t>(DeviceFile::event), format, args);
}

void commandvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, static_cast<size_t>(DeviceFile::command_output), format, args);
}

void statusvfprintf(Connection &c, const char *format, va_list args)
{
    if (!gate(c, c.status_path))
        return;
    DeviceStream &s = c.files.slot[kStatusSlot];
    int n = vsnprintf(s.buf, s.cap, format, args);
    if (n < 0)
        return;
    s.whole = s.len = static_cast<size_t>(n) < s.cap ? static_cast<size_t>(n) : s.cap - 1;
    if (!s.failing)
        write_status(c);
}

#define WRITER(name, vname)                                   \
    void name(Connection &c, const char *format, ...)         \
    {                                                         \
        va_list args;                                         \
        va_start(args, format);                               \
        vname(c, format, args);                               \
        va_end(args);                                         \
    }
WRITER(gpsprintf, gpsvfprintf)
WRITER(logprintf, logvfprintf)
WRITER(eventprintf, eventvfprintf)
WRITER(commandprintf, commandvfprintf)
WRITER(statusprintf, statusvfprintf)
#undef WRITER

/* ---- stamped lines */

size_t format_stamp(int64_t t, char *out, size_t size)
{
    utc_fields f;
    // A time past the years the calendar holds is written as its zero date,
    // 1900-01-00.
    if (!utc_from_time(t, f))
        f = {1900, 1, 0, 0, 0, 0};
    size_t n = write_stamp(f, out, size);
    if (n + 1 < size) {
        out[n] = ',';
        out[n + 1] = '\0';
    }
    return n + 1;
}

bool log_enabled(const Connection &c) { return gate(c, c.log_path); }

void log_time(Connection &c, int64_t now)
{
    if (!log_enabled(c))
        return;
    char stamp[64];
    format_stamp(now, stamp, sizeof stamp);
    logprintf(c, "%s", stamp);
}

bool log_keeps(const Connection &c, LogLevel level)
{
    return settings().diagnostic_log >= level && log_enabled(c);
}

static void log_vline(Connection &c, int64_t now, LogLevel level, const char *format, va_list args)
{
    if (!log_keeps(c, level))
        return;
    log_time(c, now);
    logvfprintf(c, format, args);
}

void log_line(Connection &c, int64_t now, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vline(c, now, LogLevel::events, format, args);
    va_end(args);
}

void log_failure(Connection &c, int64_t now, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vline(c, now, LogLevel::off, format, args);
    va_end(args);
}

void log_trace(Connection &c, int64_t now, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    log_vline(c, now, LogLevel::full, format, args);
    va_end(args);
}

void log_array(Connection &c, const uint8_t *bytes, uint64_t count)
{
    if (!log_enabled(c))
        return;
    for (uint64_t i = 0; i < count; i++)
        logprintf(c, "%x ", bytes[i]);
}

void log_command_response(Connection &c, int64_t now, const char *text)
{
    if (!gate(c, c.command_output_path))
        return;
    char stamp[64];
    format_stamp(now, stamp, sizeof stamp);
    commandprintf(c, "%s%s\n", stamp, text);
}

/* ---- waiting lines, syncs and close */

bool device_files_blocked(const Connection &c)
{
    for (const DeviceStream &s : c.files.slot)
        if (s.whole > 0)
            return true;
    return false;
}

int64_t device_files_retry_at(const Connection &c)
{
    return device_files_blocked(c) ? c.files.retry_at : INT64_MAX;
}

static void sync_stream(DeviceStream *s)
{
    if (s == nullptr || !s->dirty)
        return;
    s->dirty = false;
    if (fdatasync(s->fd) != 0) {
        if (!s->sync_failing)
            fprintf(stderr, "failed to sync %s: %s\n", s->path, strerror(errno));
        s->sync_failing = true;
    } else if (s->sync_failing) {
        s->sync_failing = false;
        fprintf(stderr, "resumed writing to %s\n", s->path);
    }
}

void sync_device_files(Connection &c)
{
    for (size_t i = 0; i < kDeviceStreams; i++)
        sync_stream(stream_field(c, i));
}

bool device_files_ready(Connection &c, int64_t now)
{
    c.files.step++;
    if (!device_files_blocked(c))
        return true;
    int64_t at = c.files.retry_at;
    // A clock set back does not put the attempt off.
    if (at != 0 && now < at && now >= at - kRetryInterval)
        return false;
    for (size_t i = 0; i < kDeviceSlots; i++)
        write_slot(c, i);
    write_notes(c, now);
    sync_device_files(c);
    if (device_files_blocked(c)) {
        c.files.retry_at = now + kRetryInterval;
        return false;
    }
    c.files.retry_at = 0;
    // The folder can be written again: a presence file that could not be
    // published at the login is published now.
    if (c.logged_in && c.presence.fd < 0 && c.presence.failing)
        presence_publish(c, now);
    return true;
}

void device_files_end_step(Connection &c, int64_t now, bool log_due)
{
    write_notes(c, now);
    if (c.files.wrote) {
        c.files.wrote = false;
        free_space_written(c.mono_now);
    }
    for (size_t i = 0; i < kDeviceStreams; i++)
        if (i != kLogSlot || log_due)
            sync_stream(stream_field(c, i));
    if (device_files_blocked(c) && c.files.retry_at == 0)
        c.files.retry_at = now + kRetryInterval;
}

static uint64_t lines_in(const char *p, size_t len)
{
    uint64_t n = 0;
    for (size_t k = 0; k < len; k++)
        n += p[k] == '\n';
    return n;
}

void close_device_files(Connection &c)
{
    for (size_t i = 0; i < kDeviceSlots; i++) {
        DeviceStream &s = c.files.slot[i];
        if (s.discarding) {
            s.lost++;
            s.len = s.whole;
        } else if (i != kStatusSlot && s.len > s.whole) {
            // An unfinished line is ended, so the next writer of the file
            // begins a line of its own.
            if (s.len < s.cap) {
                s.buf[s.len++] = '\n';
            } else {
                s.len = s.whole;
                s.lost++;
            }
        }
        if (i != kStatusSlot)
            s.whole = s.len;
        uint64_t waiting = i == kStatusSlot ? (s.whole > 0 ? 1 : 0) : lines_in(s.buf, s.whole);
        if (s.whole > 0 && !write_slot(c, i))
            s.lost += waiting;
        if (s.path[0] == '\0')
            remember_path(s, slot_path(c, i));
        report_lost(s);
        if (i < kDeviceStreams) {
            DeviceStream *&field = stream_field(c, i);
            if (field != nullptr) {
                sync_stream(field);
                if (close(field->fd) != 0)
                    fprintf(stderr, "failed to close %s: %s\n", field->path, strerror(errno));
                field = nullptr;
            }
        }
        char *buf = s.buf;
        size_t cap = s.cap;
        reset_slot(s);
        s.buf = buf;
        s.cap = cap;
    }
    c.files.retry_at = 0;
}
