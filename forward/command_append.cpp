// SPDX-License-Identifier: Apache-2.0
// Appending commands to the command file and reading the server's offset.
#include "command_append.h"

#include "offset_record.h"
#include "device_names.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t kStillSeconds = 2;
constexpr uint64_t kFindWindow = 64 * 1024;

std::string path_of(const char *imei, device_file_kind kind) { return std::string(imei) + device_file_suffix(kind); }

// The newest valid record of the offset file, if any; both when asked.
bool read_offsets(const char *imei, CommandOffset rec[2], bool valid[2])
{
    valid[0] = valid[1] = false;
    int fd = open(path_of(imei, device_file_kind::command_offset).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    char buf[2 * kOffsetSlot];
    ssize_t n = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        do
            n = pread(fd, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
    }
    close(fd);
    if (n >= static_cast<ssize_t>(kOffsetSlot))
        valid[0] = offset_parse(buf, kOffsetSlot, rec[0]);
    if (n >= static_cast<ssize_t>(2 * kOffsetSlot))
        valid[1] = offset_parse(buf + kOffsetSlot, kOffsetSlot, rec[1]);
    return valid[0] || valid[1];
}

uint64_t newest_seq(const char *imei)
{
    CommandOffset rec[2];
    bool valid[2];
    read_offsets(imei, rec, valid);
    uint64_t seq = 0;
    for (int k = 0; k < 2; k++)
        if (valid[k] && rec[k].seq > seq)
            seq = rec[k].seq;
    return seq;
}

} // namespace

append_result append_prepare(const char *imei, int64_t now, append_place &at, uint64_t &offset_seq, std::string &err)
{
    offset_seq = newest_seq(imei);
    std::string path = path_of(imei, device_file_kind::command);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            err = strerror(errno);
            return append_result::failed;
        }
        at = append_place{};
        return append_result::written;
    }
    if (!S_ISREG(st.st_mode)) {
        err = "not a regular file";
        return append_result::failed;
    }
    at.ino = st.st_ino;
    at.size_before = static_cast<uint64_t>(st.st_size);
    if (st.st_size > 0 && st.st_mtime + kStillSeconds > now) {
        // Another writer may be in the middle of a line: wait for its end.
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        char last = '\n';
        if (fd >= 0) {
            if (pread(fd, &last, 1, st.st_size - 1) != 1)
                last = '\n';
            close(fd);
        }
        if (last != '\n')
            return append_result::later;
    }
    return append_result::written;
}

append_result append_line(const char *imei, const std::string &text, int64_t now, append_place &at, std::string &err)
{
    std::string path = path_of(imei, device_file_kind::command);
    // Non-blocking: while the server empties the file under its lease, the
    // open fails at once instead of holding up the forwarder's loop.
    // Read and write: the last byte is read to tell whether a line is unfinished.
    const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        // Made here: group-writable whatever the service's umask, as the
        // operators' own command files are, so they may append to it too.
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0660);
        if (fd >= 0)
            fchmod(fd, 0660);
        else if (errno == EEXIST)
            fd = open(path.c_str(), flags);
    }
    if (fd < 0) {
        if (errno == EWOULDBLOCK || errno == EINTR)
            return append_result::later;
        err = errno == ELOOP ? "not a regular file" : strerror(errno);
        return append_result::failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = "not a regular file";
        close(fd);
        return append_result::failed;
    }
    // An operator's unfinished line is ended first.
    bool end_first = false;
    if (st.st_size > 0) {
        // Unreadable counts as unfinished: the command never risks being
        // joined to another line.
        char last = 0;
        if (pread(fd, &last, 1, st.st_size - 1) != 1)
            last = 0;
        if (last != '\n') {
            if (st.st_mtime + kStillSeconds > now) {
                close(fd);
                return append_result::later;
            }
            end_first = true;
        }
    }
    std::string line(end_first ? 1 : 0, '\n');
    line += text;
    line += '\n';
    // One write with O_APPEND: the line lands whole at the end, after any
    // other writer's whole line, as `echo CMD >> file` does.
    ssize_t n;
    do
        n = write(fd, line.data(), line.size());
    while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) {
        err = n < 0 ? strerror(errno) : "written short";
        close(fd);
        return append_result::failed;
    }
    off_t end = lseek(fd, 0, SEEK_CUR);
    close(fd);
    at.ino = st.st_ino;
    at.end = static_cast<uint64_t>(end);
    return append_result::written;
}

bool append_find(const char *imei, const std::string &text, append_place &at)
{
    std::string path = path_of(imei, device_file_kind::command);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (at.ino != 0 && (static_cast<uint64_t>(st.st_ino) != at.ino || size < at.size_before)) {
        close(fd);
        at.end = 0;
        return st.st_ino == at.ino;  // emptied since: the server took what it held
    }
    at.ino = st.st_ino;
    uint64_t want = size - at.size_before;
    if (want > kFindWindow)
        want = kFindWindow;
    std::string buf(want, '\0');
    ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(at.size_before));
    close(fd);
    if (n <= 0)
        return false;
    buf.resize(static_cast<size_t>(n));
    std::string line = text + "\n";
    for (size_t from = 0; (from = buf.find(line, from)) != std::string::npos; from++) {
        if (from == 0 || buf[from - 1] == '\n') {
            at.end = at.size_before + from + line.size();
            return true;
        }
    }
    return false;
}

taken_state append_taken(const char *imei, uint64_t ino, uint64_t end, uint64_t offset_seq)
{
    CommandOffset rec[2];
    bool valid[2];
    read_offsets(imei, rec, valid);
    uint64_t newest = 0;
    for (int k = 0; k < 2; k++) {
        if (!valid[k])
            continue;
        if (rec[k].seq > newest)
            newest = rec[k].seq;
        if (rec[k].seq > offset_seq && rec[k].ino == ino && rec[k].offset >= end)
            return taken_state::taken;
    }
    struct stat st;
    if (lstat(path_of(imei, device_file_kind::command).c_str(), &st) != 0 || static_cast<uint64_t>(st.st_ino) != ino)
        return taken_state::lost;
    if (static_cast<uint64_t>(st.st_size) < end)
        // Emptied: the server does so only once it has taken every line,
        // and records its offset each time; anyone else's cut is a loss.
        return newest > offset_seq ? taken_state::taken : taken_state::lost;
    return taken_state::waiting;
}
