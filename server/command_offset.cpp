// SPDX-License-Identifier: Apache-2.0
// The command file's consumed offset in the server's own state file: two
// checksummed records written in turn, a record lock naming its holder, and
// the rule that matches the offset to the file a look finds.
#include "command_offset.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void offset_reset(CommandOffset &s, uint64_t ino)
{
    uint64_t seq = s.seq;
    s = CommandOffset{};
    s.ino = ino;
    s.prefix_hash = kHashStart;
    s.tail_hash = bytes_hash(kHashStart, "", 0);
    s.seq = seq;
}

/* ---- records */

// A record is one line, padded with blanks to kOffsetSlot bytes:
//   "offset <seq> <ino> <offset> <size_seen> <mtime_ns> <prefix> <tail> <check>\n"
// with the hashes and the check (the hash of everything before it) in hex.
size_t offset_format(const CommandOffset &s, char *out, size_t size)
{
    if (size < kOffsetSlot)
        return 0;
    int n = snprintf(out, size, "offset %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %016" PRIx64
                                " %016" PRIx64,
                     s.seq, s.ino, s.offset, s.size_seen, s.mtime_ns, s.prefix_hash, s.tail_hash);
    if (n < 0 || static_cast<size_t>(n) + 19 > kOffsetSlot)
        return 0;
    uint64_t check = bytes_hash(kHashStart, out, static_cast<size_t>(n));
    n += snprintf(out + n, size - static_cast<size_t>(n), " %016" PRIx64, check);
    memset(out + n, ' ', kOffsetSlot - 1 - static_cast<size_t>(n));
    out[kOffsetSlot - 1] = '\n';
    return kOffsetSlot;
}

bool offset_parse(const char *text, size_t len, CommandOffset &out)
{
    char line[kOffsetSlot + 1];
    if (len != kOffsetSlot || text[kOffsetSlot - 1] != '\n')
        return false;
    memcpy(line, text, kOffsetSlot);
    line[kOffsetSlot] = '\0';
    CommandOffset s{};
    uint64_t check = 0;
    int body = 0;
    if (sscanf(line, "offset %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNx64 " %" SCNx64 "%n",
               &s.seq, &s.ino, &s.offset, &s.size_seen, &s.mtime_ns, &s.prefix_hash, &s.tail_hash, &body) != 7)
        return false;
    if (sscanf(line + body, " %" SCNx64, &check) != 1 || check != bytes_hash(kHashStart, line, static_cast<size_t>(body)))
        return false;
    out = s;
    return true;
}

/* ---- the file and its lock */

// The state of the file: the valid record with the higher number, else a
// fresh state.
static void offset_load(int fd, CommandOffset &state)
{
    char buf[2 * kOffsetSlot];
    ssize_t n;
    do
        n = pread(fd, buf, sizeof buf, 0);
    while (n < 0 && errno == EINTR);
    CommandOffset a{}, b{};
    bool has_a = n >= static_cast<ssize_t>(kOffsetSlot) && offset_parse(buf, kOffsetSlot, a);
    bool has_b = n >= static_cast<ssize_t>(2 * kOffsetSlot) && offset_parse(buf + kOffsetSlot, kOffsetSlot, b);
    if (has_a && (!has_b || a.seq > b.seq))
        state = a;
    else if (has_b)
        state = b;
    else {
        state.seq = 0;
        offset_reset(state, 0);
    }
}

OffsetLock offset_lock(const char *path, int &fd, CommandOffset &state, pid_t &holder, int &err)
{
    holder = 0;
    fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        err = errno;
        return OffsetLock::failed;
    }
    // A classic record lock, not an open-file-description one: a process
    // that finds it taken learns the holder's pid, and the lock goes with
    // its holder's end however that comes.
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &fl) != 0) {
        err = errno;
        if (err == EACCES || err == EAGAIN) {
            struct flock probe = {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            if (fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
                holder = probe.l_pid;
            close(fd);
            fd = -1;
            return OffsetLock::busy;
        }
        close(fd);
        fd = -1;
        return OffsetLock::failed;
    }
    offset_load(fd, state);
    return OffsetLock::held;
}

int offset_store(int fd, CommandOffset &state)
{
    state.seq++;
    char rec[kOffsetSlot + 1];
    if (offset_format(state, rec, sizeof rec) != kOffsetSlot)
        return EINVAL;
    off_t at = static_cast<off_t>((state.seq % 2) * kOffsetSlot);
    ssize_t n;
    do
        n = pwrite(fd, rec, kOffsetSlot, at);
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(kOffsetSlot))
        return n < 0 ? errno : EIO;
    return fdatasync(fd) == 0 ? 0 : errno;
}

bool offset_still_named(int fd, const char *path)
{
    struct stat held, named;
    if (fstat(fd, &held) != 0)
        return true;  // cannot tell: go on as before
    if (lstat(path, &named) != 0)
        return false;
    return held.st_ino == named.st_ino && held.st_dev == named.st_dev;
}

void offset_release(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

/* ---- matching the offset to the file */

Resume offset_resume(const CommandOffset &s, const FileLook &look, uint64_t tail_hash, bool quiet)
{
    if (look.ino != s.ino)
        // A file put in place of the old one (an editor's save, a rename)
        // may hold the consumed lines and new ones after them; only its
        // first bytes can tell. One no longer than what was consumed is new.
        return s.offset > 0 && look.size > s.offset ? Resume::check_prefix : Resume::restart;
    if (look.size < s.offset)
        return Resume::restart;  // cut shorter: what it holds now was written after the cut
    // Every append makes the file longer, but it changes the file's time
    // first and its length a moment later. A change that still leaves the
    // length as it was once the file has been still for a second rewrote
    // the file (`echo CMD > file` once more, or a touch).
    if (look.size == s.size_seen && look.mtime_ns != s.mtime_ns)
        return quiet ? Resume::restart : Resume::wait;
    if (s.offset > 0 && tail_hash != s.tail_hash)
        return Resume::restart;  // the bytes before the offset are not those consumed
    return Resume::same;
}
