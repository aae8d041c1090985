// Reading and emptying a device's command file under a write lease.
#include "command_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr size_t kCopyChunk = 4096;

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
    char buf[kCopyChunk];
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

CommandFileTake take_command_file(const char *path, bool may_wait, CommandSender send, void *context)
{
    CommandFileTake r{CommandFileTake::nothing, 0, false};

    // A first look without write access: closing a descriptor opened for
    // writing would itself raise a change event and a new poll.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return r;
    struct stat st;
    bool empty = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0;
    close(fd);
    if (empty)
        return r;

    fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err != EACCES && err != EPERM && err != EROFS)
            return r;
        // Only a file that can be read is worth a word: one that cannot be
        // read either holds nothing to send.
        int probe = open(path, O_RDONLY | O_CLOEXEC);
        if (probe < 0)
            return r;
        close(probe);
        r.outcome = CommandFileTake::unemptiable;
        r.err = err;
        return r;
    }

    // A write lease makes reading and emptying one step: whoever opens the
    // file meanwhile waits until it is released, so no appended line falls
    // between the reading and the emptying. Someone holding the file open
    // (an operator's writer in mid-line) refuses the lease.
    bool leased = fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (!leased && errno == EAGAIN && may_wait) {
        close(fd);
        r.outcome = CommandFileTake::busy;
        return r;
    }
    r.outcome = CommandFileTake::taken;

    char seg[kSegmentMax + 1];
    off_t offset = 0;
    for (;;) {
        ssize_t n = read_segment(fd, offset, seg);
        if (n <= 0)
            break;  // end of file, or a read error: keep what is unread for the next poll
        if (static_cast<size_t>(n) >= kShortestCommand && !send(context, seg)) {
            r.stopped = true;
            break;
        }
        offset += n;
    }
    if (offset > 0)
        r.err = remove_front(fd, offset);
    if (leased)
        fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    return r;
}
