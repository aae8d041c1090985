#include "connection.h"

#include "ZR12_packet.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

/* ---- record */

static void reset_stream(DeviceStream &s)
{
    s.fd = -1;
    s.dirty = false;
    s.failing = false;
    s.pending_len = 0;
    s.path[0] = '\0';
}

Connection &new_connection(Connection &c, int fd)
{
    // Field by field rather than one memset of the whole record: the buffers
    // mean nothing beyond their counts and terminators, and leaving their
    // pages untouched keeps an idle child's memory small.
    c.out_len = c.in_len = 0;
    c.gps_path[0] = c.log_path[0] = c.event_path[0] = '\0';
    c.command_output_path[0] = c.status_path[0] = c.command_path[0] = '\0';
    memset(c.current, 0, sizeof(Packet));
    c.log_file = c.gps_file = c.event_file = c.command_output_file = nullptr;
    reset_stream(c.log_slot);
    reset_stream(c.gps_slot);
    reset_stream(c.event_slot);
    reset_stream(c.command_output_slot);
    c.logged_in = 0;
    memset(c.imei, 0, sizeof c.imei);
    c.status_failing = c.closing = false;
    c.command_poll_due = c.command_watched = c.command_unemptiable_reported = false;
    c.command_lease_waits = 0;
    c.fd = fd;
    c.last_status_request = clock_now();
    return c;
}

/* ---- device files */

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

bool openf(DeviceStream *&field, DeviceStream &slot, const char *path)
{
    if (field != nullptr)
        return true;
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
    reset_stream(slot);
    slot.fd = fd;
    snprintf(slot.path, sizeof slot.path, "%s", path);
    field = &slot;
    return true;
}

static bool gate(const Connection &c, const char *path)
{
    return c.logged_in == 1 && strnlen(path, kMinPathChars) >= kMinPathChars;
}

// Formats into the stream's line; once the text ends a line, the whole line
// goes to the file in one append.
static void stream_vprintf(Connection &c, DeviceStream *&field, DeviceStream &slot, const char *path,
                           const char *format, va_list args)
{
    if (!gate(c, path) || !openf(field, slot, path))
        return;
    DeviceStream &s = *field;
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
    stream_vprintf(c, c.gps_file, c.gps_slot, c.gps_path, format, args);
}

void logvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, c.log_file, c.log_slot, c.log_path, format, args);
}

void eventvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, c.event_file, c.event_slot, c.event_path, format, args);
}

void commandvfprintf(Connection &c, const char *format, va_list args)
{
    stream_vprintf(c, c.command_output_file, c.command_output_slot, c.command_output_path, format, args);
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
        report_failure(c.status_failing, "write", c.status_path, err);
    else
        c.status_failing = false;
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

void log_time(Connection &c)
{
    if (!log_enabled(c))
        return;
    char stamp[64];
    format_stamp(clock_now(), stamp, sizeof stamp);
    logprintf(c, "%s", stamp);
}

void log_line(Connection &c, const char *format, ...)
{
    if (!log_enabled(c))
        return;
    log_time(c);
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

void log_buffer(Connection &c)
{
    log_line(c, "buffer contents : ");
    log_array(c, c.in_buf, c.in_len);
    logprintf(c, "\n");
}

void log_command_response(Connection &c, const char *text)
{
    if (!gate(c, c.command_output_path))
        return;
    char stamp[64];
    format_stamp(clock_now(), stamp, sizeof stamp);
    commandprintf(c, "%s%s\n", stamp, text);
}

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
    sync_stream(c.log_file);
    sync_stream(c.gps_file);
    sync_stream(c.event_file);
    sync_stream(c.command_output_file);
}

static void close_stream(DeviceStream *&field)
{
    if (field == nullptr)
        return;
    flush_pending(*field);
    sync_stream(field);
    if (close(field->fd) != 0)
        report_failure(field->failing, "close", field->path, errno);
    field->fd = -1;
    field = nullptr;
}

void close_connection(Connection &c)
{
    close_stream(c.log_file);
    close_stream(c.gps_file);
    close_stream(c.event_file);
    close_stream(c.command_output_file);
}
