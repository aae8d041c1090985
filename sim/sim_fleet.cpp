// SPDX-License-Identifier: Apache-2.0
// The fleet's event loop: sockets, the connection window, timers, storms and
// the orderly end.
#include "sim_fleet.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

// A tracker logging in counts in both groups. One that is closing counts in neither although its
// socket is still open; f.sockets covers that.
bool has_connection(SimState s) { return s == SimState::logging_in || s == SimState::online; }
bool under_way(SimState s) { return s == SimState::connecting || s == SimState::logging_in; }

// Every change of state goes through here, so the gauges stay true.
void set_state(SimFleet &f, SimTracker &t, SimState s)
{
    // The old state's share is taken off before the new one's is added. From logging_in to online,
    // connected goes down and up again, logged_in gains one and in_flight loses one.
    SimCounters &c = f.counters;
    if (has_connection(t.state))
        c.connected--;
    if (t.state == SimState::online)
        c.logged_in--;
    if (under_way(t.state))
        f.in_flight--;
    t.state = s;
    if (has_connection(s))
        c.connected++;
    if (s == SimState::online)
        c.logged_in++;
    if (under_way(s))
        f.in_flight++;
}

// t must be an element of f.trackers, not a copy. This index stands for the tracker in the queue,
// the timers and the epoll data.
uint32_t index_of(const SimFleet &f, const SimTracker &t) { return static_cast<uint32_t>(&t - f.trackers.data()); }

void enqueue(SimFleet &f, SimTracker &t)
{
    set_state(f, t, SimState::queued);
    // The ring has one slot per tracker, which is enough because a tracker is taken out before it
    // can be queued again. With 5 slots, head 3 and length 3, the next entry goes to slot 1.
    f.queue[(f.queue_head + f.queue_len) % f.queue.size()] = index_of(f, t);
    f.queue_len++;
}

// Closes the connection and goes on as then says (or stops when the run ends).
void end_connection(SimFleet &f, SimTracker &t, int64_t now, SimThen then)
{
    // fd is still -1 when socket() itself failed, and then there is nothing to close or count off.
    // Setting it to -1 also tells handle_event to ignore the tracker.
    if (t.fd >= 0) {
        close(t.fd);
        t.fd = -1;
        f.sockets--;
    }
    uint32_t id = index_of(f, t);
    // The timer belongs to the state being left; if it stayed, it would fire and be read as the
    // next state's timer.
    sim_timers_clear(f.timers, id);
    if (f.stopping || then == SimThen::stop) {
        set_state(f, t, SimState::stopped);
        return;
    }
    if (then == SimThen::reconnect) {
        enqueue(f, t);
        return;
    }
    if (t.failures < 255)
        t.failures++;
    // The first failure gives no doubling, the second one, and so on up to the limit, which also
    // bounds the shift below.
    unsigned doublings = t.failures - 1u < kSimBackoffDoublings ? t.failures - 1u : kSimBackoffDoublings;
    int64_t delay = kSimBackoffFirstMs << doublings;
    if (delay > kSimBackoffMaxMs)
        delay = kSimBackoffMaxMs;
    // Jitter over the upper half, so trackers that failed together spread out.
    delay = delay / 2 + static_cast<int64_t>(sim_random(t) % static_cast<uint32_t>(delay / 2 + 1));
    // By now a delay of 1000 has become 500 plus a random 0 to 500.
    set_state(f, t, SimState::waiting);
    sim_timers_set(f.timers, id, now + delay);
}

// Writes what the send queue holds. Returns false when the connection ended.
bool flush(SimFleet &f, SimTracker &t, int64_t now)
{
    // A partial send goes round again, so sim_tracker_written has to take the n bytes off out_len.
    // MSG_NOSIGNAL turns a broken connection into EPIPE here instead of a SIGPIPE that could end
    // the process.
    while (t.out_len > 0) {
        ssize_t n = send(t.fd, t.out, t.out_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sim_tracker_written(t, static_cast<size_t>(n), f.counters);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;  // the next EPOLLOUT edge brings us back
        sim_fault(f.log, f.counters, SimFault::connection_lost, n < 0 ? errno : EPIPE);
        end_connection(f, t, now, SimThen::backoff);
        return false;
    }
    // Only the sending side is shut, and only once the queue is empty, so the last bytes still go
    // out. The server's own close then reaches read_all as a 0 from recv.
    if (t.state == SimState::closing && !t.shut) {
        shutdown(t.fd, SHUT_WR);
        t.shut = true;
    }
    return true;
}

void begin_close(SimFleet &f, SimTracker &t, int64_t now, SimThen then)
{
    // State, then and timer are all set before flush: it shuts the sending side only in the
    // closing state, and if it fails, end_connection replaces this timer with the backoff's, which
    // a later set would overwrite.
    set_state(f, t, SimState::closing);
    t.then = then;
    sim_timers_set(f.timers, index_of(f, t), now + kSimCloseTimeoutMs);
    flush(f, t, now);
}

void go_online(SimFleet &f, SimTracker &t, int64_t now)
{
    set_state(f, t, SimState::online);
    sim_tracker_online(t, f.behaviour, now);
    // Without reports the login timer must still be cleared, or it would fire in the online state
    // and send a report.
    if (f.behaviour.interval_ms > 0)
        sim_timers_set(f.timers, index_of(f, t), t.next_report_ms);
    else
        sim_timers_clear(f.timers, index_of(f, t));
}

void adapt_window(SimFleet &f, int64_t took, int64_t now)
{
    if (took >= kSimSlowConnectMs) {
        // Connects that were started together tend to be slow together, so the window is halved at
        // most once a second rather than once for each of them.
        if (now - f.window_halved_ms >= 1000) {
            f.window = f.window / 2 < kSimWindowMin ? kSimWindowMin : f.window / 2;
            f.window_halved_ms = now;
            f.window_credit = 0;
        }
        return;
    }
    // Growth is slow on purpose of the count: a window of 10 needs 10 quick connects to become 11,
    // while one slow connect can halve it.
    if (++f.window_credit >= f.window && f.window < kSimWindowMax) {
        f.window++;
        f.window_credit = 0;
    }
}

// Reads until the socket has nothing more. Returns false when the connection ended.
bool read_all(SimFleet &f, SimTracker &t, int64_t now)
{
    // The socket is registered edge-triggered, so reading has to go on until EAGAIN; bytes left
    // behind might bring no further event.
    for (;;) {
        uint8_t scratch[kSimInSize];
        // While closing, input is thrown away so that the loop can reach the server's end of
        // stream without filling the tracker's buffer.
        bool discard = t.state == SimState::closing;
        uint8_t *to = discard ? scratch : t.in + t.in_len;
        // A room of 0 would make recv return 0, which reads as the server closing, so
        // sim_tracker_input has to leave space in the buffer.
        size_t room = discard ? sizeof scratch : kSimInSize - t.in_len;
        ssize_t n = recv(t.fd, to, room, MSG_DONTWAIT);
        if (n > 0) {
            if (discard)
                continue;
            t.in_len += static_cast<size_t>(n);
            if (sim_tracker_input(t, now, f.log, f.counters) && t.state == SimState::logging_in)
                go_online(f, t, now);
            if (!flush(f, t, now))
                return false;
            continue;
        }
        if (n == 0) {
            if (t.state != SimState::closing)
                sim_fault(f.log, f.counters, SimFault::server_closed, 0);
            // An end of stream is expected while closing and leads on to t.then; in another state
            // it is a fault and leads to backoff.
            end_connection(f, t, now, t.state == SimState::closing ? t.then : SimThen::backoff);
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        sim_fault(f.log, f.counters, SimFault::connection_lost, errno);
        end_connection(f, t, now, SimThen::backoff);
        return false;
    }
}

void connected(SimFleet &f, SimTracker &t, int64_t now)
{
    int err = 0;
    socklen_t len = sizeof err;
    // The socket becomes writable when a non-blocking connect fails as well as when it succeeds;
    // SO_ERROR tells which.
    if (getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err != 0) {
        sim_fault(f.log, f.counters, SimFault::connect_failed, err);
        end_connection(f, t, now, SimThen::backoff);
        return;
    }
    // started_ms still holds the start of the connect here; a few lines down it is reset for the
    // login.
    adapt_window(f, now - t.started_ms, now);
    set_state(f, t, SimState::logging_in);
    t.started_ms = now;
    sim_timers_set(f.timers, index_of(f, t), now + kSimLoginTimeoutMs);
    sim_tracker_begin(t, f.log, f.counters);
    // Input may have come with the same edge that reported the connect, and handle_event does not
    // read after this call, so it is read here.
    if (flush(f, t, now))
        read_all(f, t, now);
}

void start_connect(SimFleet &f, SimTracker &t, int64_t now)
{
    if (t.tried)
        f.counters.reconnects++;
    t.tried = true;
    const sockaddr *addr = reinterpret_cast<const sockaddr *>(&f.config.addr);
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        sim_fault(f.log, f.counters, SimFault::connect_failed, errno);
        end_connection(f, t, now, SimThen::backoff);
        return;
    }
    // The descriptor is recorded and counted at once, so that end_connection can undo both on each
    // failure below.
    t.fd = fd;
    f.sockets++;
    // Reports and answers are small and should leave at once.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int r = connect(fd, addr, f.config.addr_len);
    if (r != 0 && errno != EINPROGRESS) {
        sim_fault(f.log, f.counters, SimFault::connect_failed, errno);
        end_connection(f, t, now, SimThen::backoff);
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u32 = index_of(f, t);
    // Adding a socket reports readiness it already has, so a connect that finishes before this
    // call is not missed.
    if (epoll_ctl(f.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        sim_fault(f.log, f.counters, SimFault::connect_failed, errno);
        end_connection(f, t, now, SimThen::backoff);
        return;
    }
    set_state(f, t, SimState::connecting);
    t.started_ms = now;
    sim_timers_set(f.timers, index_of(f, t), now + kSimConnectTimeoutMs);
    if (r == 0)
        connected(f, t, now);
}

void handle_event(SimFleet &f, SimTracker &t, uint32_t events, int64_t now)
{
    if (t.fd < 0)
        return;  // ended earlier in this pass
    if (t.state == SimState::connecting) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0)
            connected(f, t, now);
        return;
    }
    // A false from flush means the connection is gone, so nothing may be read from it.
    if (t.out_len > 0 && !flush(f, t, now))
        return;
    read_all(f, t, now);
}

void handle_timer(SimFleet &f, SimTracker &t, int64_t now, int64_t wall)
{
    // A tracker has one timer, and its state alone says what the expiry means.
    switch (t.state) {
    case SimState::waiting:
        enqueue(f, t);
        break;
    case SimState::connecting:
        sim_fault(f.log, f.counters, SimFault::connect_failed, ETIMEDOUT);
        // The time spent on a connect that timed out counts towards the window too.
        adapt_window(f, now - t.started_ms, now);
        end_connection(f, t, now, SimThen::backoff);
        break;
    case SimState::logging_in:
        sim_fault(f.log, f.counters, SimFault::login_timeout, 0);
        end_connection(f, t, now, SimThen::backoff);
        break;
    case SimState::online:
        sim_tracker_report(t, f.behaviour, now, wall, f.log, f.counters);
        // If flush ended the connection, end_connection has already set the backoff timer, and
        // setting the report time would overwrite it.
        if (flush(f, t, now))
            sim_timers_set(f.timers, index_of(f, t), t.next_report_ms);
        break;
    case SimState::closing:
        end_connection(f, t, now, t.then);
        break;
    case SimState::queued:
    case SimState::stopped:
        break;
    }
}

// Every logged-in tracker drops its connection; the others carry on, so a
// storm never keeps a slow login from finishing.
void storm(SimFleet &f, int64_t now)
{
    for (SimTracker &t : f.trackers)
        if (t.state == SimState::online)
            begin_close(f, t, now, SimThen::reconnect);
}

} // namespace

bool sim_fleet_open(SimFleet &f, const SimFleetConfig &config, int64_t now_ms, char *err, size_t err_size)
{
    if (config.trackers == 0 || config.route == nullptr || config.route->points.empty()) {
        snprintf(err, err_size, "no trackers or no route");
        return false;
    }
    f.config = config;
    f.behaviour.route = config.route;
    f.behaviour.interval_ms = config.interval_ms;
    f.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (f.epoll_fd < 0) {
        snprintf(err, err_size, "epoll_create1: %s", strerror(errno));
        return false;
    }
    // The size is fixed from here on: index_of relies on the elements staying in place.
    f.trackers.resize(config.trackers);
    sim_timers_init(f.timers, config.trackers);
    f.queue.assign(config.trackers, 0);
    for (uint32_t i = 0; i < config.trackers; i++) {
        sim_tracker_init(f.trackers[i], config.imei_base + i, config.seed, *config.route);
        enqueue(f, f.trackers[i]);
    }
    f.next_storm_ms = config.storm_ms > 0 ? now_ms + config.storm_ms : INT64_MAX;
    return true;
}

int64_t sim_fleet_pass(SimFleet &f, int64_t now, int64_t wall)
{
    // Events come before the timers, so input that is already waiting counts before a timeout is
    // acted on. They also come before new connects, so an event from a closed socket cannot be
    // taken for its successor's.
    for (int i = 0; i < f.ready; i++)
        handle_event(f, f.trackers[f.events[i].data.u32], f.events[i].events, now);
    // A second pass without a wait between must not handle the same events again.
    f.ready = 0;

    uint32_t id;
    while (sim_timers_pop_due(f.timers, now, &id))
        handle_timer(f, f.trackers[id], now, wall);

    if (!f.stopping && now >= f.next_storm_ms) {
        storm(f, now);
        // Missed storms are not made up for. With a period of 1000, one due at 5000 but run at
        // 7500 would next be due at 6000, which is past, so it moves to 8500.
        f.next_storm_ms += f.config.storm_ms;
        if (f.next_storm_ms <= now)
            f.next_storm_ms = now + f.config.storm_ms;
    }

    // A connect that fails at once puts its tracker in waiting, not back in the queue, so this
    // loop ends even when every attempt fails.
    while (!f.stopping && f.queue_len > 0 && f.in_flight < f.window) {
        SimTracker &t = f.trackers[f.queue[f.queue_head]];
        f.queue_head = (f.queue_head + 1) % f.queue.size();
        f.queue_len--;
        if (t.state == SimState::queued)
            start_connect(f, t, now);
    }

    // Trackers held back by a full window need no time of their own: room appears through an event
    // or timer of a connection under way.
    int64_t next = sim_timers_next(f.timers);
    if (!f.stopping && f.next_storm_ms < next)
        next = f.next_storm_ms;
    return next;
}

int sim_fleet_wait(SimFleet &f, int timeout_ms, const sigset_t *mask)
{
    int n = epoll_pwait(f.epoll_fd, f.events, kSimEventsMax, timeout_ms, mask);
    // A wait cut short by a signal returns -1 and counts as no events.
    f.ready = n > 0 ? n : 0;
    return f.ready;
}

void sim_fleet_stop(SimFleet &f, int64_t now)
{
    if (f.stopping)
        return;
    // The counters are copied before the closing below changes the gauges. stopping is set before
    // the loop because end_connection reads it and then queues nothing more.
    f.at_stop = f.counters;
    f.stopping = true;
    f.queue_len = 0;
    for (SimTracker &t : f.trackers) {
        switch (t.state) {
        case SimState::waiting:
        case SimState::queued:
            sim_timers_clear(f.timers, index_of(f, t));
            set_state(f, t, SimState::stopped);
            break;
        case SimState::connecting:
        case SimState::logging_in:
            end_connection(f, t, now, SimThen::stop);
            break;
        case SimState::online:
            // Online trackers send what they have queued and wait for the server's close, so
            // passes must go on until sim_fleet_finished; the close timer bounds that wait.
            begin_close(f, t, now, SimThen::stop);
            break;
        case SimState::closing:
            t.then = SimThen::stop;
            break;
        case SimState::stopped:
            break;
        }
    }
}

bool sim_fleet_finished(const SimFleet &f) { return f.stopping && f.sockets == 0; }

void sim_fleet_close(SimFleet &f)
{
    // This closes at once, without flushing queues or updating states and gauges; an orderly end
    // goes through sim_fleet_stop first.
    for (SimTracker &t : f.trackers)
        if (t.fd >= 0) {
            close(t.fd);
            t.fd = -1;
        }
    f.sockets = 0;
    if (f.epoll_fd >= 0)
        close(f.epoll_fd);
    f.epoll_fd = -1;
}
