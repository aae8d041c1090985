// SPDX-License-Identifier: Apache-2.0
// Lowering inotify limits in a user namespace of the process's own.
#include "inotify_limit.h"

#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tracker {

// Moves the process into its own user namespace, maps root there and writes one limit; the probe
// does this in a forked child, so the caller's own namespace stays unchanged.
static bool write_proc(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool whole = write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
    return close(fd) == 0 && whole;
}

bool limit_inotify(const char *limit, const char *value)
{
    // The maps and the limit belong to the new namespace, so unshare comes first and a failed step
    // ends the chain. "0 0 1" maps one id, 0 inside to 0 outside.
    return unshare(CLONE_NEWUSER) == 0 && write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", "0 0 1") && write_proc("/proc/self/gid_map", "0 0 1") &&
           write_proc(limit, value);
}

bool can_limit_inotify(const char *limit, const char *value)
{
    if (getuid() != 0)
        return false;
    pid_t pid = fork();
    if (pid == 0)
        _exit(limit_inotify(limit, value) ? 0 : 1);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace tracker
