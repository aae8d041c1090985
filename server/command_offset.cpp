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
                holder = probe.l_pid > 0 ? probe.l_pid : 0;  // -1: the parent's brief look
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

OffsetHold offset_hold(const char *path, int &fd, CommandOffset &state, pid_t &holder, int &err)
{
    holder = 0;
    const bool had = fd >= 0;
    if (had && offset_still_named(fd, path))
        return OffsetHold::kept;
    const CommandOffset mine = state;
    offset_release(fd);
    switch (offset_lock(path, fd, state, holder, err)) {
    case OffsetLock::held:
        if (!had)
            return OffsetHold::taken;
        if (state.seq == 0) {
            state = mine;
            state.seq = 0;
            offset_store(fd, state);
        }
        return OffsetHold::taken_again;
    case OffsetLock::busy:
        return OffsetHold::busy;
    case OffsetLock::failed:
        break;
    }
    state = mine;
    return OffsetHold::failed;
}

CutNote offset_note_cut(const char *offset_path, const char *command_path, int &err)
{
    int fd = open(offset_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return err == ENOENT ? CutNote::unchanged : CutNote::failed;
    }
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    struct stat held, file;
    CutNote result = CutNote::unchanged;
    if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && fcntl(fd, F_OFD_SETLK, &fl) == 0 &&
        lstat(command_path, &file) == 0 && S_ISREG(file.st_mode)) {
        CommandOffset state;
        offset_load(fd, state);
        if (state.ino == static_cast<uint64_t>(file.st_ino) && static_cast<uint64_t>(file.st_size) < state.offset) {
            offset_reset(state, state.ino);
            state.size_seen = static_cast<uint64_t>(file.st_size);
            state.mtime_ns = static_cast<int64_t>(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec;
            err = offset_store(fd, state);
            result = err == 0 ? CutNote::recorded : CutNote::failed;
        }
    }
    close(fd);  // and with it the lock
    return result;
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
