// SPDX-License-Identifier: Apache-2.0
// The parent's wait, its signals, the reaping of ended children, the
// reload and the metrics file.
#include "parent_wait.h"

#include "allow_list.h"
#include "child_table.h"
#include "command_watch.h"
#include "free_space.h"
#include "server_metrics.h"
#include "util.h"
#include "wait_mask.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

// Set by the signal handlers, read and cleared after the wait.
static volatile sig_atomic_t g_child_ended = 0;
static volatile sig_atomic_t g_hangup = 0;

static void on_child_exit(int) { g_child_ended = 1; }
static void on_hangup(int) { g_hangup = 1; }

void parent_wait_signals(ParentWait &w)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child_exit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = on_hangup;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGHUP, &sa, nullptr);
    block_but_in_wait({SIGCHLD, SIGHUP}, w.mask);
}

// Reaps every ended child. It runs after the wait, not in the signal
// handler, so that the command watch and the table of children forget the
// child in the same step.
static void reap_children()
{
    if (!g_child_ended)
        return;
    g_child_ended = 0;
    command_watch_read_registrations();  // a child's last registration before its end
    pid_t pid;
    int status = 0;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        // A child counts its own end; one ended by a signal could not.
        if (WIFSIGNALED(status))
            count_ended(Ending::signal);
        counts_changed();  // the connections served now
        command_watch_child_ended(pid);
        child_table_remove(pid);
    }
}

// A reload (SIGHUP, as a service manager sends it) reads the allow-list
// again. The other settings come from the environment the server was started
// with, so there is nothing else to read. The parent and its connections
// serve on either way.
static void reload_on_hangup()
{
    if (!g_hangup)
        return;
    g_hangup = 0;
    const char *path = settings().allowed_imeis;
    if (path[0] == '\0') {
        printf("SIGHUP received: nothing to reload\n");
        return;
    }
    char err[kSettingPathMax + 128];
    if (allow_list_load(path, err, sizeof err))
        printf("reloaded %zu allowed IMEIs from %s\n", allow_list_size(), path);
    else
        fprintf(stderr, "%s; the old list stays\n", err);
}

static void write_metrics(ParentWait &w, const ProxyRoom &room, const Admission &admission)
{
    static char text[kMetricsTextMax];
    static MetricsLast last;
    const char *path = settings().metrics_file;
    counts_take_change();
    // A connection counts from its accept: those waiting for a header too.
    MetricsGauges gauges{child_table_count() + room.count, admission.at_limit, free_space_low(), w.start_time};
    size_t len = metrics_format(server_counters(), gauges, text, sizeof text);
    int err = metrics_update(path, text, len, last);
    if (err != 0 && !w.metrics_failing)
        fprintf(stderr, "cannot write metrics file %s: %s\n", path, strerror(err));
    else if (err == 0 && w.metrics_failing)
        fprintf(stderr, "metrics file %s written again\n", path);
    w.metrics_failing = err != 0;
}

// The timer runs on the monotonic clock, so a step of the wall clock neither
// hurries nor delays it. With the wake-up on changes it is armed once per
// change, for one interval, and the file is written when it expires: at most
// one write an interval, each change in the file within one, and no wake-up
// at all while nothing changes. A failed write is tried again each interval.
// Without the wake-up it runs periodically.
static void arm_metrics(ParentWait &w, bool periodic)
{
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(settings().metrics_interval);
    if (periodic)
        when.it_interval = when.it_value;
    if (w.metrics_timer >= 0 && timerfd_settime(w.metrics_timer, 0, &when, nullptr) == 0)
        w.metrics_armed = true;
}

void parent_wait_start_metrics(ParentWait &w, const ProxyRoom &room, const Admission &admission)
{
    if (settings().metrics_file[0] == '\0')
        return;
    w.start_time = clock_now();
    if (!server_counters_share())
        fprintf(stderr, "no shared memory for the counts: the metrics file holds the server's own\n");
    w.metrics_timer = fd_move_high(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (counts_change_fd() < 0)
        arm_metrics(w, true);
    write_metrics(w, room, admission);
}

// After the timer expired: the file is written, and the timer waits for the
// next change, or runs again at once when the write failed.
static void metrics_due(ParentWait &w, const ProxyRoom &room, const Admission &admission)
{
    uint64_t expirations;
    if (read(w.metrics_timer, &expirations, sizeof expirations) <= 0)
        return;
    write_metrics(w, room, admission);
    if (counts_change_fd() < 0)
        return;
    w.metrics_armed = false;
    if (w.metrics_failing)
        arm_metrics(w, false);
}

Woken parent_wait(ParentWait &w, const ListenerSet &listeners, ProxyRoom &room, const Admission &admission,
                  bool block)
{
    int64_t due = proxy_room_due(room);
    proxy_room_arm(room, due);
    w.fds[0] = {command_watch_registration_fd(), POLLIN, 0};
    w.fds[1] = {command_watch_event_fd(), POLLIN, 0};
    w.fds[2] = {due != INT64_MAX ? room.timer : -1, POLLIN, 0};
    w.fds[3] = {w.metrics_timer, POLLIN, 0};
    // A change wakes the parent only while the timer is not already running
    // for an earlier one (and not at all without a timer to run).
    w.fds[4] = {w.metrics_armed || w.metrics_timer < 0 ? -1 : counts_change_fd(), POLLIN, 0};
    // While the limits hold new connections back, the listeners are left out
    // (a negative descriptor), so that a queued connection wakes nothing.
    struct pollfd *listening = w.fds + kHelperWaitFds;
    const size_t listener_count = std::min(listeners.count, kListenMax);
    for (size_t i = 0; i < listener_count; i++)
        listening[i] = {listeners.accepting ? listeners.fds[i] : -1, POLLIN, 0};
    struct pollfd *waiting = listening + listener_count;
    nfds_t count = kHelperWaitFds + listener_count + proxy_room_poll_fds(room, waiting);
    // The timer wakes the wait at the earliest deadline; the timeout does
    // too, should the timer be missing.
    struct timespec timeout = {0, 0};
    if (due != INT64_MAX && block) {
        int64_t left = std::max<int64_t>(due - clock_mono_ms(), 0) + 1;
        timeout.tv_sec = static_cast<time_t>(left / 1000);
        timeout.tv_nsec = static_cast<long>(left % 1000) * 1000000;
    }
    int ready = ppoll(w.fds, count, due != INT64_MAX || !block ? &timeout : nullptr, &w.mask);
    if (ready > 0 && (w.fds[0].revents & POLLIN))
        command_watch_read_registrations();
    if (ready > 0 && (w.fds[1].revents & POLLIN))
        command_watch_read_events();
    reap_children();
    reload_on_hangup();
    if (ready > 0 && (w.fds[3].revents & POLLIN))
        metrics_due(w, room, admission);
    if (ready > 0 && (w.fds[4].revents & POLLIN))
        arm_metrics(w, false);
    if (ready > 0 && (w.fds[2].revents & POLLIN))
        proxy_room_timer_fired(room);
    Woken woken;
    // Entries keep the revents of 0 they were filled with when the wait
    // returns none.
    bool room_readable = proxy_room_woken(room, waiting);
    woken.headers = (due != INT64_MAX && (ready == 0 || w.fds[2].revents != 0)) || room_readable;
    for (size_t i = 0; ready > 0 && i < listener_count; i++)
        if (listening[i].revents != 0)
            woken.listeners |= uint32_t{1} << i;
    return woken;
}
