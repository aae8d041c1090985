// SPDX-License-Identifier: Apache-2.0
// The device-file writers: whole lines in one append, lines kept while a file
// cannot be written, failures said once, syncs before the next packet, and
// the status file replaced whole.
#include "device_files.h"

#include "free_space.h"
#include "log_sink.h"
#include "name_watch.h"
#include "open_regular.h"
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

// Each slot's share of DeviceFiles::keep, in slot order.
static constexpr size_t kCapacity[kDeviceSlots] = {kLogKeep, kReportKeep, kReportKeep, kReportKeep, kLineMax};

constexpr size_t kLogSlot = static_cast<size_t>(DeviceFile::log);

DeviceStream *&files_stream(DeviceFiles &f, DeviceFile which) { return *f.field[static_cast<size_t>(which)]; }

static DeviceStream *&stream_field(DeviceFiles &f, size_t i) { return *f.field[i]; }

static const char *slot_path(const DeviceFiles &f, size_t i) { return f.path[i]; }

static void reset_slot(DeviceStream &s)
{
    s.fd = -1;
    s.dev = s.ino = 0;
    s.looked = s.names_seen = 0;
    s.dirty = s.failing = s.sync_failing = s.told_in_log = s.discarding = false;
    s.notes = 0;
    s.whole = s.len = 0;
    s.lost = 0;
    s.path[0] = '\0';
}

void files_reset(DeviceFiles &f, const DeviceFileFields &fields)
{
    for (size_t i = 0; i < kDeviceStreams; i++)
        f.field[i] = fields.stream[i];
    for (size_t i = 0; i < kDeviceSlots; i++)
        f.path[i] = fields.path[i];
    f.logged_in = fields.logged_in;
    size_t offset = 0;
    for (size_t i = 0; i < kDeviceSlots; i++) {
        DeviceStream &s = f.slot[i];
        if (i < kDeviceStreams)
            stream_field(f, i) = nullptr;
        reset_slot(s);
        s.buf = f.keep + offset;  // only the pointer: the pages stay untouched
        s.cap = kCapacity[i];
        offset += kCapacity[i];
    }
    f.retry_at = 0;
    f.wrote = false;
    f.step = 1;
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

static void write_notes(DeviceFiles &f, int64_t now)
{
    for (DeviceStream &s : f.slot) {
        uint8_t notes = s.notes;
        s.notes = 0;
        if (notes & kNoteRefused)
            sink_failure(device_log(f), now, "refused %s: not a regular file\n", s.path);
        if (notes & kNoteResumed)
            sink_failure(device_log(f), now, "resumed writing to %s\n", s.path);
    }
}

static_assert(kDeviceSlots == kMetricFiles, "the metrics count each device file");

static void count_failure(size_t i) { count_add(server_counters().write_failures[i]); }
static void count_stored(size_t i, uint64_t n) { count_add(server_counters().lines_stored[i], n); }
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
static bool open_stream(DeviceFiles &f, size_t i)
{
    DeviceStream *&field = stream_field(f, i);
    if (field != nullptr)
        return true;
    DeviceStream &s = f.slot[i];
    const char *path = slot_path(f, i);
    remember_path(s, path);
    // Taken before the open: a rename after it moves the generation past this.
    const uint64_t names = name_watch_generation();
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
    s.looked = f.step;
    s.names_seen = names;
    s.dirty = false;
    field = &s;
    return true;
}

static void sync_stream(DeviceStream *s);

// Files are rotated by renaming them (logrotate, or an operator's mv) and
// then waiting for the writer to start a new file at the name; no signal
// could reach every connection's process in time. So before a step's first
// append to a file, the connection may look at the name: when it names
// another file, or none, the old file is synced and closed and the line goes
// to a new file at the name, and the renamed file is never appended to
// again. A name that cannot be looked at (a directory without search
// permission, say) keeps the open file.
//
// The look is a path walk, several percent of a report, so it is made only
// when the parent's folder watch saw a rotatable file renamed or removed
// since this file's last look (name_watch.h). Lines appended before the
// parent saw the rename go whole to the renamed file, where the readers
// find them (docs/storage.md).
static void follow_rename(DeviceFiles &f, size_t i)
{
    DeviceStream *&field = stream_field(f, i);
    if (field == nullptr || !device_files_follow_renames || field->looked == f.step)
        return;
    field->looked = f.step;
    if (name_watch_unchanged(field->names_seen))
        return;
    struct stat st;
    if (lstat(slot_path(f, i), &st) == 0) {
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
static bool write_lines(DeviceFiles &f, size_t i)
{
    DeviceStream &s = f.slot[i];
    if (s.whole == 0)
        return true;
    follow_rename(f, i);
    if (!open_stream(f, i)) {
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
    f.wrote = true;
    stop_failing(s);
    return true;
}

// Replaces the status file by its latest text: written to a temporary file of
// this process, synced, then renamed over the old one, so a reader or a crash
// finds the old text or the new one, never a part. True when the text is in.
static bool write_status(DeviceFiles &f)
{
    DeviceStream &s = f.slot[kStatusSlot];
    if (s.whole == 0)
        return true;
    remember_path(s, f.path[kStatusSlot]);
    char tmp[kPathSize + 32];
    snprintf(tmp, sizeof tmp, "%s.%ld.tmp", f.path[kStatusSlot], static_cast<long>(getpid()));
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
    bool refused = err == 0 && lstat(f.path[kStatusSlot], &st) == 0 && !S_ISREG(st.st_mode);
    if (err == 0 && !refused && rename(tmp, f.path[kStatusSlot]) != 0)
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

static bool write_slot(DeviceFiles &f, size_t i) { return i == kStatusSlot ? write_status(f) : write_lines(f, i); }

/* ---- gathering lines */

static bool gate(const DeviceFiles &f, const char *path)
{
    return *f.logged_in == 1 && strnlen(path, kMinPathChars) >= kMinPathChars;
}

// A line is complete: it goes to the file at once, unless the file is failing,
// when it waits for the next attempt.
static void line_complete(DeviceFiles &f, size_t i)
{
    DeviceStream &s = f.slot[i];
    s.whole = s.len;
    if (!s.failing)
        write_lines(f, i);
}

// Formats into the stream's line; once the text ends a line, the whole line
// goes to the file in one append. A fragment that finds no room (the lines
// waiting for a failing file fill the buffer) drops its whole line, which is
// counted and reported as lost.
static void stream_vprintf(DeviceFiles &f, size_t i, const char *format, va_list args)
{
    if (!gate(f, slot_path(f, i)))
        return;
    DeviceStream &s = f.slot[i];
    va_list again;
    va_copy(again, args);
    size_t room = s.cap - s.len;
    int n = s.discarding ? -1 : vsnprintf(s.buf + s.len, room, format, args);
    if (n >= 0 && static_cast<size_t>(n) < room) {
        va_end(again);
        s.len += static_cast<size_t>(n);
        if (n > 0 && s.buf[s.len - 1] == '\n')
            line_complete(f, i);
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

bool device_writes(const DeviceFiles &f, DeviceFile which)
{
    return gate(f, slot_path(f, static_cast<size_t>(which)));
}

void device_vprintf(DeviceFiles &f, DeviceFile which, const char *format, va_list args)
{
    stream_vprintf(f, static_cast<size_t>(which), format, args);
}

void status_vprintf(DeviceFiles &f, const char *format, va_list args)
{
    if (!gate(f, f.path[kStatusSlot]))
        return;
    DeviceStream &s = f.slot[kStatusSlot];
    int n = vsnprintf(s.buf, s.cap, format, args);
    if (n < 0)
        return;
    s.whole = s.len = static_cast<size_t>(n) < s.cap ? static_cast<size_t>(n) : s.cap - 1;
    if (!s.failing)
        write_status(f);
}

static void device_printf(DeviceFiles &f, size_t i, const char *format, ...) __attribute__((format(printf, 3, 4)));
static void device_printf(DeviceFiles &f, size_t i, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    stream_vprintf(f, i, format, args);
    va_end(args);
}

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

bool device_log_enabled(const DeviceFiles &f) { return gate(f, f.path[kLogSlot]); }

bool device_log_keeps(const DeviceFiles &f, LogLevel level)
{
    return settings().diagnostic_log >= level && device_log_enabled(f);
}

void device_log_time(DeviceFiles &f, int64_t now)
{
    if (!device_log_enabled(f))
        return;
    char stamp[64];
    format_stamp(now, stamp, sizeof stamp);
    device_printf(f, kLogSlot, "%s", stamp);
}

void device_log_vline(DeviceFiles &f, LogLevel level, int64_t now, const char *format, va_list args)
{
    if (!device_log_keeps(f, level))
        return;
    device_log_time(f, now);
    stream_vprintf(f, kLogSlot, format, args);
}

void device_command_response(DeviceFiles &f, int64_t now, const char *text)
{
    size_t i = static_cast<size_t>(DeviceFile::command_output);
    if (!gate(f, f.path[i]))
        return;
    char stamp[64];
    format_stamp(now, stamp, sizeof stamp);
    device_printf(f, i, "%s%s\n", stamp, text);
}

static bool sink_keeps(const void *log, LogLevel level)
{
    return device_log_keeps(*static_cast<const DeviceFiles *>(log), level);
}

static void sink_line(void *log, LogLevel level, int64_t now, const char *format, va_list args)
{
    device_log_vline(*static_cast<DeviceFiles *>(log), level, now, format, args);
}

static void sink_more(void *log, const char *format, va_list args)
{
    stream_vprintf(*static_cast<DeviceFiles *>(log), kLogSlot, format, args);
}

LogSink device_log(DeviceFiles &f) { return LogSink{&f, sink_keeps, sink_line, sink_more}; }

/* ---- waiting lines, syncs and close */

bool files_blocked(const DeviceFiles &f)
{
    for (const DeviceStream &s : f.slot)
        if (s.whole > 0)
            return true;
    return false;
}

int64_t files_retry_at(const DeviceFiles &f)
{
    return files_blocked(f) ? f.retry_at : INT64_MAX;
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

void files_sync(DeviceFiles &f)
{
    for (size_t i = 0; i < kDeviceStreams; i++)
        sync_stream(stream_field(f, i));
}

FilesReady files_ready(DeviceFiles &f, int64_t now)
{
    f.step++;
    if (!files_blocked(f))
        return FilesReady::ready;
    int64_t at = f.retry_at;
    // A clock set back does not put the attempt off.
    if (at != 0 && now < at && now >= at - kRetryInterval)
        return FilesReady::blocked;
    for (size_t i = 0; i < kDeviceSlots; i++)
        write_slot(f, i);
    write_notes(f, now);
    files_sync(f);
    if (files_blocked(f)) {
        f.retry_at = now + kRetryInterval;
        return FilesReady::blocked;
    }
    f.retry_at = 0;
    return FilesReady::recovered;
}

void files_end_step(DeviceFiles &f, int64_t now, int64_t mono_now, bool log_due)
{
    write_notes(f, now);
    for (size_t i = 0; i < kDeviceStreams; i++)
        if (i != kLogSlot || log_due)
            sync_stream(stream_field(f, i));
    if (files_blocked(f) && f.retry_at == 0)
        f.retry_at = now + kRetryInterval;
    // Looked at once the step's lines are durable.
    if (f.wrote) {
        f.wrote = false;
        free_space_written(mono_now);
    }
}

static uint64_t lines_in(const char *p, size_t len)
{
    uint64_t n = 0;
    for (size_t k = 0; k < len; k++)
        n += p[k] == '\n';
    return n;
}

void files_close(DeviceFiles &f)
{
    for (size_t i = 0; i < kDeviceSlots; i++) {
        DeviceStream &s = f.slot[i];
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
        if (s.whole > 0 && !write_slot(f, i))
            s.lost += waiting;
        if (s.path[0] == '\0')
            remember_path(s, slot_path(f, i));
        report_lost(s);
        if (i < kDeviceStreams) {
            DeviceStream *&field = stream_field(f, i);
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
    f.retry_at = 0;
}
