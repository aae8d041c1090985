// SPDX-License-Identifier: Apache-2.0
// The generation of device-file names: bumped by the parent from its folder
// watch, read by the connections before they look at a file's name.
#include "name_watch.h"

#include "device_names.h"
#include "server_metrics.h"

#include <atomic>
#include <cstdio>
#include <sys/inotify.h>

// Renamed away, renamed over (a rename onto the name replaces the file) and
// removed: the only ways a name stops naming the file a connection holds.
// No IN_MODIFY: appends, the bulk of the folder's traffic, wake nobody.
// The folder's own end or move, IN_IGNORED and IN_Q_OVERFLOW come as well.
constexpr uint32_t kNameEvents = IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The files a rotation renames. The status file and the presence file are
// replaced by rename at every write, and the command file by its writers:
// none of them is appended to, so their renames tell a connection nothing.
static bool rotatable(const char *name)
{
    char imei[kImeiText];
    device_file_kind kind;
    if (!device_file_of(name, imei, kind))
        return false;
    return kind == device_file_kind::location || kind == device_file_kind::event ||
           kind == device_file_kind::command_output || kind == device_file_kind::log;
}

/* ---- parent */

static bool g_unwatched_said = false;

static void say_unwatched()
{
    if (!g_unwatched_said)
        fprintf(stderr, "renamed device files are not watched: connections look at each name before every append\n");
    g_unwatched_said = true;
}

static void bump() { server_counters().names_changed.fetch_add(1, std::memory_order_release); }

uint32_t name_watch_folder_events() { return kNameEvents; }

void name_watch_start(bool folder_watched)
{
    if (folder_watched && server_page_share()) {
        server_counters().names_watched.store(1, std::memory_order_release);
        return;
    }
    say_unwatched();
}

void name_watch_folder_event(uint32_t mask, const char *name)
{
    if (mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) {
        // The watch is gone with the folder: from now on every connection
        // looks at its names before each append.
        if (server_counters().names_watched.exchange(0, std::memory_order_acq_rel) != 0)
            say_unwatched();
        bump();
    } else if (mask & IN_MOVE_SELF) {
        // The connections' paths are relative to the folder itself, which
        // they keep; looking once more costs one lstat a file.
        bump();
    } else if ((mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE)) && rotatable(name)) {
        bump();
    }
}

void name_watch_overflow() { bump(); }

/* ---- child */

static bool g_parent_gone = false;

void name_watch_parent_ended() { g_parent_gone = true; }

uint64_t name_watch_generation() { return server_counters().names_changed.load(std::memory_order_acquire); }

bool name_watch_unchanged(uint64_t &seen)
{
    const ServerCounters &c = server_counters();
    bool watched = !g_parent_gone && c.names_watched.load(std::memory_order_acquire) != 0;
    uint64_t now = c.names_changed.load(std::memory_order_acquire);
    if (watched && now == seen)
        return true;
    seen = now;
    return false;
}
