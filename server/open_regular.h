// SPDX-License-Identifier: Apache-2.0
// Opening a file that must be a regular file: a symlink in its place is not
// followed, and a FIFO or device in its place cannot make the caller wait.
#pragma once

#include <sys/types.h>

constexpr int kNotRegular = -2;

// Opens path with flags, O_NOFOLLOW and O_NONBLOCK added (mode for O_CREAT).
// Returns the descriptor of a regular file; kNotRegular, with nothing left
// open, when path names a symlink, a FIFO, a device, a socket or a directory;
// -1 with errno set when the open failed for any other reason.
int open_regular(const char *path, int flags, mode_t mode = 0);
