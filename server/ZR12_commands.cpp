#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "connection.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr size_t kSegmentMax = 4094;     // longest piece of a command line taken at once
constexpr size_t kShortestCommand = 3;   // shorter pieces, line end counted, are skipped
constexpr int kLeaseWaitMax = 5;         // polls put off while another process has the file open
constexpr size_t kTextBufSize = 4096;
constexpr size_t kPreamble = 5;          // response bytes before the text
constexpr size_t kRemovalPeriod = 251;
constexpr size_t kRemovalSize = 6;

/* ---- command file */

// Reads the segment that starts at offset: up to and including a newline, at
// most kSegmentMax bytes. Returns its length, 0 at the end of the file, -1 on
// a read error.
static ssize_t read_segment(int fd, off_t offset, char *seg)
{
    ssize_t n;
    do
        n = pread(fd, seg, kSegmentMax, offset);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n;
    const char *nl = static_cast<const char *>(memchr(seg, '\n', static_cast<size_t>(n)));
    if (nl != nullptr)
        n = nl - seg + 1;
    seg[n] = '\0';
    return n;
}

// Removes the first `consumed` bytes of the file, keeping what follows them in
// order. Returns 0 or the errno of the failure.
static int remove_front(int fd, off_t consumed)
{
    char buf[kBufSize];
    off_t from = consumed, to = 0;
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, from);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            break;
        if (pwrite(fd, buf, static_cast<size_t>(n), to) != n)
            return errno != 0 ? errno : EIO;
        from += n;
        to += n;
    }
    return ftruncate(fd, to) == 0 ? 0 : errno;
}

// Why a poll cannot go on with a file that it cannot empty: it would send the
// same commands at every poll, for ever.
static void report_unemptiable(Connection &c, int err)
{
    int probe = open(c.command_path, O_RDONLY | O_CLOEXEC);
    if (probe < 0)
        return;  // not readable either: nothing to send, nothing to say
    close(probe);
    if (!c.command_unemptiable_reported)
        log_line(c, "command file %s can be read but not emptied (%s): its commands are not sent\n", c.command_path,
                 strerror(err));
    c.command_unemptiable_reported = true;
}

void process_command_file(Connection &c)
{
    c.command_poll_due = false;

    // A first look without write access: closing a descriptor opened for
    // writing would itself raise a change event and a new poll.
    int fd = open(c.command_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    bool empty = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
    close(fd);
    if (empty)
        return;

    fd = open(c.command_path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM || errno == EROFS)
            report_unemptiable(c, errno);
        return;
    }
    c.command_unemptiable_reported = false;

    // A write lease makes reading and emptying one step: whoever opens the
    // file meanwhile waits until it is released, so no appended line falls
    // between the reading and the emptying. Someone holding the file open
    // (an operator's writer in mid-line) refuses the lease: try again at a
    // later tick, and after a few tries go on without it.
    bool leased = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (!leased && errno == EAGAIN && c.command_lease_waits < kLeaseWaitMax) {
        c.command_lease_waits++;
        close(fd);
        return;
    }
    c.command_lease_waits = 0;

    char seg[kSegmentMax + 1];
    off_t offset = 0;
    bool queue_full = false;
    for (;;) {
        ssize_t n = read_segment(fd, offset, seg);
        if (n <= 0)
            break;  // end of file, or a read error: keep what is unread for the next poll
        if (static_cast<size_t>(n) >= kShortestCommand && send_command(c, seg) == SendResult::queue_full) {
            queue_full = true;
            break;
        }
        offset += n;
    }

    if (offset > 0) {
        int err = remove_front(fd, offset);
        if (err != 0)
            log_line(c, "failed to empty command file %s: %s\n", c.command_path, strerror(err));
    }
    if (leased)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    if (queue_full)
        c.command_poll_due = true;  // the rest goes once the queue has drained
}

/* ---- command responses */

void log_current_packet_ascii(Connection &c)
{
    if (!log_enabled(c))
        return;
    const Packet &p = *reinterpret_cast<const Packet *>(c.current);
    const uint8_t *data = packet_data(c.current);
    size_t d = data_length(p);
    log_line(c, "package data as ascii : ");
    for (size_t i = 0; i < d; i++)
        logprintf(c, "%c ", data[i]);
    logprintf(c, "\n");
}

// Takes 6 bytes out at every 251st position of the text, counting positions
// in the text as it shortens. Trackers pad long answers this way.
static void periodic_removal(char *buf, size_t counter)
{
    for (size_t p = 1; p < counter; p++) {
        if (p % kRemovalPeriod != 0)
            continue;
        if (counter - p < kRemovalSize)
            break;
        memmove(buf + p, buf + p + kRemovalSize, counter - p - kRemovalSize);
        counter -= kRemovalSize;
    }
}

void process_v2(Connection &c)
{
    const Packet &p = *reinterpret_cast<const Packet *>(c.current);
    size_t d = data_length(p);
    char text[kTextBufSize] = {};
    if (d > kPreamble)
        memcpy(text, packet_data(c.current) + kPreamble, d - kPreamble);
    log_current_packet_ascii(c);
    periodic_removal(text, d);
    // A response too short to hold its preamble has no text to record.
    if (p.long_head.protocol != 0x21 || d < kPreamble)
        return;
    log_line(c, "command response of length %u : %s\n", static_cast<unsigned>(d), text);
    log_command_response(c, text);
    if (memcmp(text, "Battery:", 8) == 0)
        statusprintf(c, "%s\n", text);
}
