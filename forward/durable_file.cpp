// SPDX-License-Identifier: Apache-2.0
#include "durable_file.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The folder holding path, for the sync that makes a rename durable.
std::string folder_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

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

int replace_file(const std::string &path, const std::string &temp_path, const std::string &text, mode_t mode,
                 bool *renamed)
{
    if (renamed != nullptr)
        *renamed = false;
    // A leftover of a crash (or a symlink put there) is removed first;
    // should something take the name again in between, the exclusive open
    // fails and the next write tries again.
    if (unlink(temp_path.c_str()) != 0 && errno != ENOENT)
        return errno;
    int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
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
    if (renamed != nullptr)
        *renamed = true;
    int dir = open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return errno;
    if (fsync(dir) != 0)
        rc = errno;
    close(dir);
    return rc;
}

bool read_decimal(const char *&p, uint64_t &out)
{
    const char *s = p;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        unsigned digit = static_cast<unsigned>(*s - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
        s++;
    }
    if (s == p)
        return false;
    p = s;
    out = v;
    return true;
}
