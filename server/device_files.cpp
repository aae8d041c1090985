// The device-file writers: one append per line, a sync before the next
// packet, failures reported once, and the status file rewritten whole.
#include "device_files.h"

#include "connection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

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

DeviceStream *&device_stream(Connection &c, DeviceFile f) { return c.*kFields[static_cast<size_t>(f)].stream; }

static const char *device_path(const Connection &c, DeviceFile f) { return c.*kFields[static_cast<size_t>(f)].path; }

static DeviceStream &slot_of(Connection &c, DeviceFile f) { return c.files.slot[static_cast<size_t>(f)]; }

static void reset_stream(DeviceStream &s)
{
    s.fd = -1;
    s.dirty = false;
    s.failing = false;
    s.pending_len = 0;
    s.path[0] = '\0';
}

void reset_device_files(Connection &c)
{
    for (size_t i = 0; i < kDeviceStreams; i++) {
        device_stream(c, static_cast<DeviceFile>(i)) = nullptr;
        reset_stream(c.files.slot[i]);
    }
    c.files.status_failing = false;
}

/* ---- writing */

// Reports a failed write or sync of a device file once; the next success
// re-arms the report.
static void report_failure(bool &failing, const char *what, const char *path, int err)
{
    if (failing)
        return;
    failing = true;
    fprintf(stderr, "failed to %s %s: %s\n", what, path, strerror(err));
}

// Appends all of len bytes; a short write (disk nearly full) keeps going with
// the rest. Returns 0 or the errno of the failure.
static int write_all(int fd, const char *p, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ENOSPC;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

static void flush_pending(DeviceStream &s)
{
    if (s.pending_len == 0)
        return;
    int err = write_all(s.fd, s.pending, s.pending_len);
    s.pending_len = 0;
    if (err != 0) {
        report_failure(s.failing, "write", s.path, err);
        return;
    }
    s.failing = false;
    s.dirty = true;
}

// Syncs the directory that holds path, so a file just created there survives
// a power cut. Device paths are "./" and a name, so that is the working directory.
static void sync_parent_dir()
{
    int dfd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return;
    fsync(dfd);
    close(dfd);
}

// Opens the file for appending unless it is open already; false after a
// failure line on standard error.
static bool open_stream(Connection &c, DeviceFile f)
{
    DeviceStream *&field = device_stream(c, f);
    if (field != nullptr)
        return true;
    const char *path = device_path(c, f);
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            sync_parent_dir();
    }
    if (fd < 0) {
        fprintf(stderr, "failed to open file for append: %s\n", path);
        return false;
    }
    DeviceStream &slot = slot_of(c, f);
    reset_stream(slot);
    slot.fd = fd;
    size_t shown = strnlen(path, sizeof slot.path - 1);  // for failure lines; a longer path is cut
    memcpy(slot.path, path, shown);
    slot.path[shown] = '\0';
    field = &slot;
    return true;
}

static bool gate(const Connection &c, const char *path)
{
    return c.logged_in == 1 && strnlen(path, kMinPathChars) >= kMinPathChars;
}

// Formats into the stream's line; once the text ends a line, the whole line
// goes to the file in one append.
static void stream_vprintf(Connection &c, DeviceFile f, const char *format, va_list args)
{
    if (!gate(c, device_path(c, f)) || !open_stream(c, f))
        return;
    DeviceStream &s = *device_stream(c, f);
    va_list again;
    va_copy(again, args);
    size_t room = kLineMax - s.pending_len;
    int n = vsnprintf(s.pending + s.pending_len, room, format, args);
    if (n >= 0 && static_cast<size_t>(n) >= room) {
        // The line is longer than the buffer: write out what is gathered and
        // format the fragment anew into the emptied buffer, so nothing is lost
        // but the one-append promise for this oversized line.
        flush_pending(s);
        n = vsnprintf(s.pending, kLineMax, format, again);
        if (n >= 0 && static_cast<size_t>(n) >= kLineMax)
            n = static_cast<int>(kLineMax - 1);
    }
    va_end(again);
    if (n <= 0)
        return;
    s.pending_len += static_cast<size_t>(n);
    if (s.pending[s.pending_len - 1] == '\n')
        flush_pending(s);
}

void gpsvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, DeviceFile::gps, format, args);
}

void logvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, DeviceFile::log, format, args);
}

void eventvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, DeviceFile::event, format, args);
}

void commandvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, DeviceFile::command_output, format, args);
}

void statusvfprintf(Connection &c, const char *format, va_list args)
{
    if (!gate(c, c.status_path))
        return;
    char text[kLineMax];
    int n = vsnprintf(text, sizeof text, format, args);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    int fd = open(c.status_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    int err = write_all(fd, text, len);
    if (err == 0 && fdatasync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0)
        report_failure(c.files.status_failing, "write", c.status_path, err);
    else
        c.files.status_failing = false;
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
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    if (gmtime_r(&tt, &tm) == nullptr)
        memset(&tm, 0, sizeof tm);
    int n = snprintf(out, size, "%d-%02d-%02dT%02d:%02d:%02dZ,", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? 0 : static_cast<size_t>(n);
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

void log_line(Connection &c, int64_t now, const char *format, ...)
{
    if (!log_enabled(c))
        return;
    log_time(c, now);
    va_list args;
    va_start(args, format);
    logvfprintf(c, format, args);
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

/* ---- sync and close */

static void sync_stream(DeviceStream *s)
{
    if (s == nullptr || !s->dirty)
        return;
    s->dirty = false;
    if (fdatasync(s->fd) != 0)
        report_failure(s->failing, "sync", s->path, errno);
}

void sync_device_files(Connection &c)
{
    for (size_t i = 0; i < kDeviceStreams; i++)
        sync_stream(device_stream(c, static_cast<DeviceFile>(i)));
}

void close_device_files(Connection &c)
{
    for (size_t i = 0; i < kDeviceStreams; i++) {
        DeviceStream *&field = device_stream(c, static_cast<DeviceFile>(i));
        if (field == nullptr)
            continue;
        flush_pending(*field);
        sync_stream(field);
        if (close(field->fd) != 0)
            report_failure(field->failing, "close", field->path, errno);
        field = nullptr;
    }
}
