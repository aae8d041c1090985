// SPDX-License-Identifier: Apache-2.0
// The parent's inotify watch over the command files of logged-in devices and
// its registration pipe, and the child's side: registration, the parent's
// end, and the signals that a file changed or that a newer connection came.
#include "command_watch.h"

#include "command_offset.h"
#include "command_watch_table.h"
#include "device_names.h"
#include "name_watch.h"
#include "util.h"
#include "wait_mask.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <unordered_map>

// A close after writing matters too: a child that found the file held open
// by a writer empties it once the writer is done. Not through a symlink: one
// at a command file's name that led to the folder would give the folder's
// watch this mask instead of its own (the command file itself is never read
// through a symlink either).
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_DONT_FOLLOW;
// Command files appearing. The folder's one watch also serves the names of
// the device files (name_watch.h).
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO;

// One registration: sent whole through the pipe (well below PIPE_BUF, so
// the writes of many children never mix).
struct Registration {
    pid_t pid;
    char imei[kImeiText];
};

static int g_inotify = -1;
static int g_dir_wd = -1;
static int g_reg_read = -1;
static int g_reg_write = -1;
static CommandWatchTable g_table;
static WakeList g_wake;

static volatile sig_atomic_t g_signalled = 0;
static volatile sig_atomic_t g_replaced = 0;
static volatile sig_atomic_t g_unwatched = 0;

// The value a change signal carries (sigqueue) when the parent could not
// watch the device's command file: its children look once a second.
constexpr int kNoWatchValue = 1;
// A failed watch is said once, until a watch succeeds again.
static bool g_watch_failure_said = false;

/* ---- parent: devices away */

// A device that no connection serves keeps its command file watched. An
// operator who empties or cuts the file while the tracker is away, and then
// writes it again, leaves nothing the next connection could tell from an
// append (the same inode, a length at least the offset, the same first
// bytes), so the parent records the cut in the offset file as it sees it.
// These watches take at most a quarter of the user's inotify watches and
// give way to those of served devices.
static std::unordered_map<ImeiKey, int> g_away;     // device -> its watch; -1 while the file is absent
static std::unordered_map<int, ImeiKey> g_away_of_wd;
static size_t g_away_max = 0;
static bool g_cut_failure_said = false;

static void command_path_of(ImeiKey key, char (&path)[64], device_file_kind kind)
{
    char imei[kImeiText];
    imei_text(key, imei);
    device_file_path(path, sizeof path, imei, kind);
}

// Starts watching an away device's file; a device the watches cannot take
// is not kept (its next connection reads the file as before).
static void away_add(ImeiKey key, int wd)
{
    if (g_away.size() >= g_away_max) {
        if (wd >= 0 && g_table.devices_of_wd.count(wd) == 0)
            inotify_rm_watch(g_inotify, wd);
        return;
    }
    if (wd < 0) {
        char path[64];
        command_path_of(key, path, device_file_kind::command);
        wd = inotify_add_watch(g_inotify, path, kFileEvents);
        if (wd < 0 && errno != ENOENT)
            return;
    }
    g_away[key] = wd;
    if (wd >= 0)
        g_away_of_wd[wd] = key;
}

// The device is served again: its connections' watch takes over.
static void away_end(ImeiKey key)
{
    auto it = g_away.find(key);
    if (it == g_away.end())
        return;
    if (it->second >= 0)
        g_away_of_wd.erase(it->second);
    g_away.erase(it);
}

// Gives a served device's watch the room of an away one; false when none is left.
static bool away_evict_one()
{
    for (auto it = g_away.begin(); it != g_away.end(); ++it) {
        if (it->second < 0)
            continue;
        if (g_table.devices_of_wd.count(it->second) == 0)
            inotify_rm_watch(g_inotify, it->second);
        g_away_of_wd.erase(it->second);
        g_away.erase(it);
        return true;
    }
    return false;
}

static void away_changed(ImeiKey key)
{
    char offset_path[64], path[64];
    command_path_of(key, offset_path, device_file_kind::command_offset);
    command_path_of(key, path, device_file_kind::command);
    int err = 0;
    if (offset_note_cut(offset_path, path, err) != CutNote::failed) {
        g_cut_failure_said = false;
        return;
    }
    if (!g_cut_failure_said)
        fprintf(stderr, "cannot record that command file %s was cut: %s\n", path, strerror(err));
    g_cut_failure_said = true;
}

// The devices served before this process started: those with an offset file.
static void away_scan_folder()
{
    DIR *dir = opendir(".");
    if (dir == nullptr)
        return;
    while (const struct dirent *e = readdir(dir)) {
        char imei[kImeiText];
        device_file_kind kind;
        ImeiKey key;
        if (g_away.size() >= g_away_max)
            break;
        if (device_file_of(e->d_name, imei, kind) && kind == device_file_kind::command_offset &&
            imei_key(imei, kImeiDigits, key))
            away_add(key, -1);
    }
    closedir(dir);
}

static size_t user_watch_limit()
{
    size_t limit = 8192;
    if (FILE *f = fopen("/proc/sys/fs/inotify/max_user_watches", "re")) {
        unsigned long v = 0;
        if (fscanf(f, "%lu", &v) == 1 && v > 0)
            limit = v;
        fclose(f);
    }
    return limit;
}

/* ---- parent */

bool command_watch_init()
{
    g_inotify = fd_move_high(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (g_inotify < 0)
        return false;
    g_dir_wd = inotify_add_watch(g_inotify, ".", kDirEvents | name_watch_folder_events());
    int p[2];
    if (g_dir_wd < 0 || pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        close(g_inotify);
        g_inotify = -1;
        return false;
    }
    g_reg_read = fd_move_high(p[0]);
    g_reg_write = fd_move_high(p[1]);
    if (g_reg_read < 0 || g_reg_write < 0) {
        close(g_inotify);
        g_inotify = -1;
        return false;
    }
    g_away_max = user_watch_limit() / 4;
    away_scan_folder();
    return true;
}

int command_watch_event_fd() { return g_inotify; }
int command_watch_registration_fd() { return g_reg_read; }

// Tells every child of the device that nobody watches its command file.
static void tell_unwatched(ImeiKey key)
{
    auto dev = g_table.devices.find(key);
    if (dev == g_table.devices.end())
        return;
    union sigval value;
    value.sival_int = kNoWatchValue;
    for (pid_t pid : dev->second.children)
        sigqueue(pid, kCommandSignal, value);
}

// Watches the device's command file; -1 when it does not exist (the
// folder's watch tells when it appears) or cannot be watched. The kernel
// refuses a watch once the user's max_user_watches are taken (ENOSPC):
// the device's children are then told to look once a second, or their
// commands would wait for the next connection.
static int watch_command_file(ImeiKey key)
{
    char imei[kImeiText], path[64];
    imei_text(key, imei);
    device_file_path(path, sizeof path, imei, device_file_kind::command);
    int wd = inotify_add_watch(g_inotify, path, kFileEvents);
    while (wd < 0 && errno == ENOSPC && away_evict_one())
        wd = inotify_add_watch(g_inotify, path, kFileEvents);
    if (wd >= 0) {
        g_watch_failure_said = false;
        return wd;
    }
    if (errno == ENOENT)
        return -1;
    if (!g_watch_failure_said)
        fprintf(stderr, "cannot watch command file %s: %s; its connections look at it once a second\n", path,
                strerror(errno));
    g_watch_failure_said = true;
    tell_unwatched(key);
    return -1;
}

static void wake_listed()
{
    for (pid_t pid : g_wake)
        kill(pid, kCommandSignal);
    g_wake.clear();
}

void command_watch_read_registrations()
{
    if (g_reg_read < 0)
        return;
    Registration r;
    while (read(g_reg_read, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        ImeiKey key;
        if (r.pid <= 0 || !imei_key(r.imei, strnlen(r.imei, sizeof r.imei), key))
            continue;
        int old_wd = -1;
        away_end(key);
        if (watch_table_add(g_table, r.pid, key, old_wd, g_wake))
            watch_table_set_wd(g_table, key, watch_command_file(key));
        if (old_wd >= 0)
            inotify_rm_watch(g_inotify, old_wd);
    }
    wake_listed();
}

// A file appeared under name: when it is the command file of a device
// being served, watch it and tell its children.
static void file_appeared(const char *name)
{
    char imei[kImeiText];
    device_file_kind kind;
    ImeiKey key;
    if (!device_file_of(name, imei, kind) || kind != device_file_kind::command || !imei_key(imei, kImeiDigits, key))
        return;
    if (auto away = g_away.find(key); away != g_away.end() && away->second < 0) {
        g_away.erase(away);
        away_add(key, -1);
    }
    if (watch_table_file_appeared(g_table, key, g_wake))
        watch_table_set_wd(g_table, key, watch_command_file(key));
}

void command_watch_read_events()
{
    if (g_inotify < 0)
        return;
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(g_inotify, buf, sizeof buf);
        if (n <= 0)
            break;
        for (ssize_t off = 0; off < n;) {
            auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
            off += static_cast<ssize_t>(sizeof *ev + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                name_watch_overflow();
                watch_table_all(g_table, g_wake);  // events were lost: every child looks again
                for (const auto &away : g_away)
                    away_changed(away.first);
                continue;
            }
            if (auto away = g_away_of_wd.find(ev->wd); away != g_away_of_wd.end()) {
                if (ev->mask & IN_IGNORED) {
                    g_away[away->second] = -1;
                    g_away_of_wd.erase(away);
                } else if (ev->mask & IN_MODIFY) {
                    away_changed(away->second);
                }
            }
            if (ev->wd == g_dir_wd) {
                const char *name = ev->len > 0 ? ev->name : "";
                name_watch_folder_event(ev->mask, name);
                if (ev->mask & kDirEvents)
                    file_appeared(name);
            } else if (ev->mask & IN_IGNORED)
                watch_table_watch_gone(g_table, ev->wd);
            else
                watch_table_file_changed(g_table, ev->wd, g_wake);
        }
    }
    wake_listed();
}

void command_watch_child_ended(pid_t pid)
{
    auto known = g_table.device_of.find(pid);
    const bool registered = known != g_table.device_of.end();
    const ImeiKey key = registered ? known->second : 0;
    int wd = watch_table_child_ended(g_table, pid, g_wake);
    if (registered && g_table.devices.count(key) == 0)
        away_add(key, wd);  // its last connection ended: the device is away
    else if (wd >= 0)
        inotify_rm_watch(g_inotify, wd);
    wake_listed();
}

/* ---- child */

void command_watch_after_fork()
{
    if (g_inotify >= 0)
        close(g_inotify);
    if (g_reg_read >= 0)
        close(g_reg_read);
    g_inotify = g_reg_read = -1;
    // The table stays as the fork left it: clearing it would only copy its
    // pages into the child.
}

bool command_watch_register(const char *imei)
{
    if (g_reg_write < 0)
        return false;
    Registration r{};
    r.pid = getpid();
    snprintf(r.imei, sizeof r.imei, "%s", imei);
    return write(g_reg_write, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

int command_watch_parent_fd() { return g_reg_write; }

void command_watch_parent_ended()
{
    if (g_reg_write >= 0)
        close(g_reg_write);
    g_reg_write = -1;
}

static void on_command_signal(int, siginfo_t *info, void *)
{
    if (info != nullptr && info->si_code == SI_QUEUE && info->si_value.sival_int == kNoWatchValue)
        g_unwatched = 1;
    g_signalled = 1;
}
static void on_replace_signal(int) { g_replaced = 1; }

void command_watch_child_signals(sigset_t &wait_mask)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    sa.sa_sigaction = on_command_signal;
    sigaction(kCommandSignal, &sa, nullptr);
    sa.sa_flags = SA_RESTART;
    sa.sa_handler = on_replace_signal;
    sigaction(kReplaceSignal, &sa, nullptr);
    block_but_in_wait({kCommandSignal, kReplaceSignal}, wait_mask);
}

bool command_watch_take_signal()
{
    if (!g_signalled)
        return false;
    g_signalled = 0;
    return true;
}

bool command_watch_take_unwatched()
{
    if (!g_unwatched)
        return false;
    g_unwatched = 0;
    return true;
}

bool command_watch_take_replaced()
{
    if (!g_replaced)
        return false;
    g_replaced = 0;
    return true;
}
