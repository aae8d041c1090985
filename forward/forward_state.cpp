// SPDX-License-Identifier: Apache-2.0
// Reading and atomically replacing the state file.
#include "forward_state.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The folder holding path, for the sync that makes a rename durable.
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return errno;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

// Reads decimal digits at *at into out, moving *at past them. False when
// there is no digit or the number does not fit.
bool read_number(const char **at, uint64_t &out)
{
    const char *p = *at;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
        unsigned digit = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
        p++;
    }
    if (p == *at)
        return false;
    *at = p;
    out = v;
    return true;
}

} // namespace

bool state_read(const std::string &path, std::vector<state_entry> &out, std::string &err)
{
    out.clear();
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        if (errno == ENOENT)
            return true;
        err = strerror(errno);
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    size_t number = 0;
    bool ok = true;
    while (ok && (len = getline(&line, &cap, f)) >= 0) {
        number++;
        if (len == 0 || line[len - 1] != '\n') {
            ok = false;
            break;
        }
        line[len - 1] = '\0';
        if (number == 1) {
            ok = strcmp(line, kStateHeader) == 0;
            continue;
        }
        state_entry e;
        const char *at = line;
        if (!read_number(&at, e.inode) || *at++ != ' ' || !read_number(&at, e.offset) || *at++ != ' ' ||
            *at == '\0' || strchr(at, ' ') != nullptr) {
            ok = false;
            break;
        }
        e.name = at;
        out.push_back(std::move(e));
    }
    bool read_failed = ferror(f) != 0;
    int read_errno = errno;
    free(line);
    fclose(f);
    if (read_failed) {
        err = strerror(read_errno);
        return false;
    }
    if (!ok || number == 0) {
        err = "line " + std::to_string(number == 0 ? 1 : number) + " is not what this program writes";
        out.clear();
        return false;
    }
    return true;
}

int state_write(const std::string &path, const std::string &temp_path, const std::vector<state_entry> &entries)
{
    std::string text = std::string(kStateHeader) + "\n";
    char number[48];
    for (const state_entry &e : entries) {
        snprintf(number, sizeof number, "%" PRIu64 " %" PRIu64 " ", e.inode, e.offset);
        text += number;
        text += e.name;
        text += '\n';
    }
    // Made afresh, never through what lies at the name: anyone who may write
    // the folder could have put a symlink there, to a device file say, which
    // an open that follows it would fill with the state text. A leftover of
    // a crash (or such a symlink) is removed first; should something take
    // the name again in between, this write fails and the next one tries.
    if (unlink(temp_path.c_str()) != 0 && errno != ENOENT)
        return errno;
    int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    int rc = write_all(fd, text.data(), text.size());
    if (rc == 0 && fsync(fd) != 0)
        rc = errno;
    if (close(fd) != 0 && rc == 0)
        rc = errno;
    if (rc == 0 && rename(temp_path.c_str(), path.c_str()) != 0)
        rc = errno;
    if (rc != 0) {
        unlink(temp_path.c_str());
        return rc;
    }
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    if (fsync(dir) != 0)
        rc = errno;
    close(dir);
    return rc;
}
