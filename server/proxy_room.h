// SPDX-License-Identifier: Apache-2.0
// The waiting room of connections accepted with TRACKER_PROXY_PROTOCOL that
// wait for their PROXY header.
//
// Each waits in the parent's wait and is read only when bytes have come, so
// a slow or silent balancer never holds up the accept loop. Only peers in
// TRACKER_PROXY_FROM take a place, and none keeps it beyond the header's
// deadline; a balancer sends its header at once, so places free quickly.
// The room is fixed: while it is full the parent leaves the listening
// socket out of its wait, and new connections stay in the kernel's queue.
#pragma once

#include "admission.h"
#include "proxy_header.h"
#include "proxy_read.h"

#include <cstddef>
#include <cstdint>
#include <poll.h>

constexpr size_t kHeaderWaitMax = 128;

struct HeaderWait {
    int fd = -1;         // -1: a free place
    int64_t due_ms = 0;  // monotonic: the whole header is due by then
    ProxyAddress peer;   // the balancer's side of the socket
    char peer_text[kProxyAddressTextMax] = "";
    ProxyProgress progress;
    bool readable = false;  // the last wait saw bytes, an end or an error
};

struct ProxyRoom {
    HeaderWait places[kHeaderWaitMax];
    size_t count = 0;  // places taken
    size_t max = 0;    // places in use at most; 0 while the header is off
    const ProxyFromList *senders = nullptr;  // who may send a header
    int timer = -1;         // fires at the earliest deadline
    int64_t timer_at = -1;  // what it is armed for; -1: not armed
};

// Opens the room with as many places as the open-file limit leaves beside
// the parent's own descriptors and extra_fds more. ppoll refuses (EINVAL) to
// wait on more descriptors than the limit allows, and a wait that always
// fails would spin without ever accepting. False, with standard error's
// line, when not even one place is left.
bool proxy_room_open(ProxyRoom &room, size_t extra_fds);
// The timer that wakes the parent at the earliest deadline.
void proxy_room_start_timer(ProxyRoom &room);

bool proxy_room_has_place(const ProxyRoom &room);
// Gives the connection a place until now_ms plus the header's timeout, or
// closes it before a byte of it is read when its peer may not send headers.
void proxy_room_enter(ProxyRoom &room, const Arrival &arrival, int64_t now_ms);

// The earliest deadline, or INT64_MAX when no header is awaited.
int64_t proxy_room_due(const ProxyRoom &room);
// Arms the timer for due as a reading of the monotonic clock.
void proxy_room_arm(ProxyRoom &room, int64_t due);
// The timer fired: it is read and counts as unarmed.
void proxy_room_timer_fired(ProxyRoom &room);
// One entry a place into out (max of them); returns their number.
size_t proxy_room_poll_fds(const ProxyRoom &room, struct pollfd *out);
// Notes which places the wait found readable in fds (as filled above);
// true when any was.
bool proxy_room_woken(ProxyRoom &room, const struct pollfd *fds);

// Closes every connection whose header is not whole by now_ms.
void proxy_room_expire(ProxyRoom &room, int64_t now_ms);
// Reads the readable places' headers, closing each connection whose header
// is bad or cannot come, until one is whole: true with that connection and
// its tracker's address in out. False when no readable place is left.
bool proxy_room_next(ProxyRoom &room, Arrival &out);
