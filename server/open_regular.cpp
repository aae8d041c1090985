// SPDX-License-Identifier: Apache-2.0
// Opening a file that must be a regular file, without following a symlink or
// waiting on a FIFO.
#include "open_regular.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_regular(const char *path, int flags, mode_t mode)
{
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK, mode);
    if (fd < 0) {
        // ELOOP: a symlink, refused by O_NOFOLLOW. EISDIR: a directory opened
        // for writing. ENXIO: a FIFO without a reader, or a device without
        // its driver, opened without waiting.
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO)
            return kNotRegular;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return kNotRegular;
    }
    return fd;
}
