// SPDX-License-Identifier: Apache-2.0
// The waiting room for PROXY headers: places, deadlines and the reads.
#include "proxy_room.h"

#include "server_metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

// Descriptors the parent holds besides the waiting connections: the standard
// streams, the listener, the command watch's three, the header timer, the
// name helper's pair, and one accepted socket on its way to a child.
constexpr size_t kParentFds = 12;

bool proxy_room_open(ProxyRoom &room, size_t extra_fds)
{
    room.max = kHeaderWaitMax;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return true;
    size_t limit = static_cast<size_t>(rl.rlim_cur);
    const size_t parent_fds = kParentFds + extra_fds;
    size_t places = limit > parent_fds ? limit - parent_fds : 0;
    room.max = std::min(places, kHeaderWaitMax);
    if (room.max == 0)
        fprintf(stderr, "open-file limit of %zu is too low for TRACKER_PROXY_PROTOCOL=1: at least %zu needed\n", limit,
                parent_fds + 1);
    return room.max > 0;
}

void proxy_room_start_timer(ProxyRoom &room)
{
    room.timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

bool proxy_room_has_place(const ProxyRoom &room) { return room.count < room.max; }

void proxy_room_enter(ProxyRoom &room, const Arrival &arrival, int64_t now_ms)
{
    char text[kProxyAddressTextMax] = "";
    proxy_address_text(arrival.peer, text, sizeof text);
    if (room.senders == nullptr || !proxy_from_match(*room.senders, arrival.peer)) {
        printf("connection from %s closed: not in TRACKER_PROXY_FROM\n", text);
        count_refused(Refusal::proxy_from);
        close(arrival.fd);
        return;
    }
    HeaderWait *place = nullptr;
    for (size_t i = 0; i < room.max && place == nullptr; i++)
        if (room.places[i].fd < 0)
            place = &room.places[i];
    // The parent accepts only while the room has a place; should it have
    // none, the connection is closed.
    if (place == nullptr) {
        close(arrival.fd);
        return;
    }
    place->fd = arrival.fd;
    place->due_ms = now_ms + kProxyHeaderTimeout * 1000;
    place->peer = arrival.peer;
    memcpy(place->peer_text, text, sizeof text);
    place->progress.have = 0;
    place->readable = false;
    room.count++;
}

int64_t proxy_room_due(const ProxyRoom &room)
{
    int64_t due = INT64_MAX;
    for (const HeaderWait &w : room.places)
        if (w.fd >= 0)
            due = std::min(due, w.due_ms);
    return due;
}

// An absolute reading of the monotonic clock, so that a step of the wall
// clock moves no deadline.
void proxy_room_arm(ProxyRoom &room, int64_t due)
{
    if (room.timer < 0 || due == room.timer_at)
        return;
    struct itimerspec when = {};
    if (due != INT64_MAX) {
        when.it_value.tv_sec = static_cast<time_t>(due / 1000);
        when.it_value.tv_nsec = static_cast<long>(due % 1000) * 1000000;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;  // zero would disarm it
    }
    if (timerfd_settime(room.timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0)
        room.timer_at = due;
}

void proxy_room_timer_fired(ProxyRoom &room)
{
    uint64_t expirations;
    if (read(room.timer, &expirations, sizeof expirations) < 0) {
        // Nothing to do: it is armed anew before the next wait.
    }
    room.timer_at = -1;
}

size_t proxy_room_poll_fds(const ProxyRoom &room, struct pollfd *out)
{
    for (size_t i = 0; i < room.max; i++)
        out[i] = {room.places[i].fd, POLLIN, 0};
    return room.max;
}

bool proxy_room_woken(ProxyRoom &room, const struct pollfd *fds)
{
    bool any = false;
    for (size_t i = 0; i < room.max; i++) {
        room.places[i].readable = room.places[i].fd >= 0 && fds[i].revents != 0;
        any = any || fds[i].revents != 0;
    }
    return any;
}

// Frees a place; closes its socket unless it goes on to admission.
static void release(ProxyRoom &room, HeaderWait &w, bool close_socket)
{
    if (close_socket)
        close(w.fd);
    w.fd = -1;
    w.readable = false;
    room.count--;
}

void proxy_room_expire(ProxyRoom &room, int64_t now_ms)
{
    for (HeaderWait &w : room.places)
        if (w.fd >= 0 && now_ms >= w.due_ms) {
            printf("connection from %s closed: no whole PROXY header within %d s\n", w.peer_text,
                   kProxyHeaderTimeout);
            count_refused(Refusal::proxy_header);
            release(room, w, true);
        }
}

bool proxy_room_next(ProxyRoom &room, Arrival &out)
{
    for (size_t i = 0; i < room.max; i++) {
        HeaderWait &w = room.places[i];
        if (w.fd < 0 || !w.readable)
            continue;
        w.readable = false;
        ProxyParse parse;
        int err = 0;
        switch (proxy_read_step(w.fd, w.progress, parse, err)) {
        case ProxyRead::waiting:
            break;
        case ProxyRead::invalid:
            printf("connection from %s closed: %s\n", w.peer_text, parse.reason);
            count_refused(Refusal::proxy_header);
            release(room, w, true);
            break;
        case ProxyRead::ended:
            printf("connection from %s ended before a whole PROXY header\n", w.peer_text);
            count_refused(Refusal::proxy_header);
            release(room, w, true);
            break;
        case ProxyRead::failed:
            printf("connection from %s closed: PROXY header not read: %s\n", w.peer_text, strerror(err));
            count_refused(Refusal::proxy_header);
            release(room, w, true);
            break;
        case ProxyRead::complete:
            // A LOCAL header or an UNKNOWN line names no address: the
            // socket's peer is then the tracker.
            out.fd = w.fd;
            out.peer = parse.header.family != kProxyNoFamily ? parse.header.source : w.peer;
            release(room, w, false);
            return true;
        }
    }
    return false;
}
