#include "command_watch.h"

#include "connection.h"

#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

// Events that can bring new commands: an append or rewrite of the file, and a
// file that appears under the name (created, or moved over the old one).
constexpr uint32_t kFileEvents = IN_MODIFY;
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO;

static const char *file_name(const Connection &c) { return c.command_path + 2; }  // after "./"

static void watch_file(Connection &c)
{
    int wd = inotify_add_watch(c.watch_fd, c.command_path, kFileEvents);
    if (wd >= 0)
        c.watch_file = wd;
}

void command_watch_start(Connection &c)
{
    c.command_poll_due = true;
    c.command_lease_waits = 0;
    if (c.watch_fd < 0) {
        c.watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (c.watch_fd < 0)
            return;  // no instance left: the tick looks instead
    } else if (c.watch_file >= 0) {
        // A new login may name another file.
        inotify_rm_watch(c.watch_fd, c.watch_file);
        c.watch_file = -1;
    }
    if (c.watch_dir < 0)
        c.watch_dir = inotify_add_watch(c.watch_fd, ".", kDirEvents);
    watch_file(c);
}

void command_watch_read(Connection &c)
{
    if (c.watch_fd < 0)
        return;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = read(c.watch_fd, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t off = 0; off < n;) {
            auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
            off += static_cast<ssize_t>(sizeof *ev + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                c.command_poll_due = true;
            } else if (ev->wd == c.watch_file) {
                if (ev->mask & IN_IGNORED)
                    c.watch_file = -1;
                else
                    c.command_poll_due = true;
            } else if (ev->wd == c.watch_dir && ev->len > 0 && strcmp(ev->name, file_name(c)) == 0) {
                watch_file(c);
                c.command_poll_due = true;
            }
        }
    }
}

void command_watch_tick(Connection &c)
{
    if (!c.logged_in)
        return;
    bool watched = c.watch_fd >= 0 && c.watch_dir >= 0;
    if (!watched || c.command_lease_waits > 0)
        c.command_poll_due = true;
}

void command_watch_stop(Connection &c)
{
    if (c.watch_fd >= 0)
        close(c.watch_fd);
    c.watch_fd = c.watch_file = c.watch_dir = -1;
}
