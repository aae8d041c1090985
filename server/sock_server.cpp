// SPDX-License-Identifier: Apache-2.0
// The listener with its fork-per-connection accept loop (the parent), and the
// connection loop that serves one tracker (the child).
#include "sock_server.h"

#include "ZR12_protocol.h"
#include "admission.h"
#include "child_deadline.h"
#include "command_watch.h"
#include "connection.h"
#include "free_space.h"
#include "name_watch.h"
#include "parent_wait.h"
#include "peer_names.h"
#include "proc_title.h"
#include "proxy_room.h"
#include "server_metrics.h"
#include "util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

/* ---- parent */

int create_server_sock(const ListenAddress &address, int port)
{
    char host[INET6_ADDRSTRLEN + 2];
    listen_host_text(address, host, sizeof host);
    int fd = socket(address.family, SOCK_STREAM, 0);
    if (fd < 0) {
        fprintf(stderr, "Failed to create server socket.\n");
        return -1;
    }
    struct sockaddr_storage bound;
    socklen_t bound_len = listen_sockaddr(address, port, bound);

    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        fprintf(stderr, "Failed to set socket address %s:%d\n", host, port);
        close(fd);
        return -1;
    }
    // "::" serves IPv4 trackers too, whatever the system's default
    // (net.ipv6.bindv6only) says: many mobile networks hand out IPv6 only,
    // others IPv4 only, and one socket serves both.
    int zero = 0;
    if (listen_dual_stack(address) && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) < 0) {
        fprintf(stderr, "Failed to set socket address %s:%d\n", host, port);
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&bound), bound_len) < 0) {
        fprintf(stderr, "Failed to bind server socket on %s:%d\n", host, port);
        close(fd);
        return -1;
    }
    // A fleet reconnects all at once: a short queue would drop most of its
    // connection attempts, each then waiting seconds for its retry.
    if (listen(fd, listen_backlog(settings().backlog, listen_somaxconn())) < 0) {
        fprintf(stderr, "Failed to listen on %s:%d\n", host, port);
        close(fd);
        return -1;
    }
    // Non-blocking, so that a connection that vanished between the wait and
    // the accept cannot hold the parent in accept while the watch waits.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    printf("Listening on %s port %d\n", address.text, port);
    return fd;
}

// Everything the parent holds between its set-up and its end.
struct Parent {
    // The listening sockets, one per TRACKER_LISTEN entry, from descriptor 3
    // up in the order of the setting.
    int listeners[kListenMax];
    size_t listener_count = 0;
    size_t next_listener = 0;  // where the next pass starts taking, so that no address starves another
    bool proxy = false;  // TRACKER_PROXY_PROTOCOL: each connection first sends a PROXY header
    // "Accepting connections ..." opens each connection's lines, as it did
    // when the parent waited for one connection at a time: said before the
    // first look for the next connection, and not again until one is taken.
    bool accepting_said = false;
    Admission admission;
    ProxyRoom room;
    ParentWait wait;
};

static void say_accepting(Parent &p)
{
    if (!p.accepting_said)
        printf("Accepting connections with file descriptor: %d\n", p.listeners[0]);
    p.accepting_said = true;
}

// Takes one connection off the listening socket without waiting; true with
// its socket and its peer's address in out. A tracker reaching "::" over IPv4
// comes as an IPv4-mapped address and is taken as the IPv4 address it is.
static bool accept_one(Parent &p, int listener, Arrival &out)
{
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = accept(listener, reinterpret_cast<struct sockaddr *>(&peer), &len);
    if (fd < 0) {
        // Nothing waits any more, or what waited went away. Without the
        // header, running out of descriptors while admitted connections
        // wait for their children is no failure either: each fork gives one
        // back, and the rest wait in the kernel's queue.
        bool quiet = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
                     (!p.proxy && (errno == EMFILE || errno == ENFILE) && p.admission.count > 0);
        if (!quiet)
            printf("Failed to accept connection with file descriptor %d: %s\n", listener, strerror(errno));
        return false;
    }
    p.accepting_said = false;
    count_add(server_counters().accepted);
    out.fd = fd;
    proxy_address_from_sockaddr(reinterpret_cast<struct sockaddr *>(&peer), out.peer);
    return true;
}

// True while one more connection fits: within the total, in the ring beside
// the connections waiting for their header and, with the header on, in the
// waiting room.
static bool may_accept(Parent &p)
{
    return admission_open(p.admission, p.room.count) && (!p.proxy || proxy_room_has_place(p.room)) &&
           admission_has_room(p.admission, p.room.count);
}

// Takes the connections waiting on one listener. Without the header: all
// the kernel has queued, within the limits, each admitted under its socket's
// peer. With it: one, which waits in the room for the header that names its
// tracker.
static void take_from(Parent &p, int listener)
{
    Arrival arrival;
    if (p.proxy) {
        if (!may_accept(p))
            return;
        printf("Accepting connections with file descriptor: %d\n", listener);
        if (accept_one(p, listener, arrival))
            proxy_room_enter(p.room, arrival, clock_mono_ms());
        return;
    }
    for (;;) {
        say_accepting(p);
        if (!admission_has_room(p.admission, 0) || !admission_open(p.admission, 0) ||
            !accept_one(p, listener, arrival))
            return;
        admit(p.admission, arrival);
    }
}

// Takes the connections that woke the wait (bit i: listener i), starting
// one listener further each pass.
static void take_connections(Parent &p, uint32_t woken)
{
    for (size_t k = 0; k < p.listener_count; k++) {
        size_t i = (p.next_listener + k) % p.listener_count;
        if (woken & (uint32_t{1} << i))
            take_from(p, p.listeners[i]);
    }
    p.next_listener = (p.next_listener + 1) % p.listener_count;
}

// Admits each connection whose header came whole, under its tracker's own
// address, after closing those whose header is overdue.
static void take_headers(Parent &p)
{
    proxy_room_expire(p.room, clock_mono_ms());
    Arrival arrival;
    while (proxy_room_next(p.room, arrival))
        admit(p.admission, arrival);
}

[[noreturn]] static void serve_in_child(const Admitted &admitted)
{
    static Connection connection;
    // ps shows the tracker's address (its own, behind a load balancer)
    // until the login adds its IMEI.
    char peer[kProcPeerMax];
    proc_title_address(admitted.source.bytes, peer);
    proc_title_peer(peer);
    // A reload is the parent's business: SIGHUP is ignored from before the
    // child's signals are let through.
    signal(SIGHUP, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    command_watch_after_fork();
    peer_names_after_fork();
    // The listeners, the helpers' descriptors and the sockets of connections
    // still waiting for their own children are the parent's: a copy held
    // here would keep each such connection open after its own child ended.
    fd_close_all_but(admitted.fd, command_watch_parent_fd(), counts_change_fd());
    int64_t now = clock_now();
    Connection &c = new_connection(connection, admitted.fd, now);
    presence_set_peer(c.presence, admitted.peer);
    process_thread(c, now);
}

// Hands the oldest admitted connection to a child of its own; the parent
// keeps no copy of its socket.
static void fork_next(Parent &p)
{
    Admitted next;
    if (!admission_next(p.admission, next))
        return;
    // Unwritten console lines would otherwise be written again by the child.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0)
        serve_in_child(next);
    admission_forked(p.admission, next, pid, errno);
    close(next.fd);
}

// Everything before the first wait; false when the server cannot serve.
static bool set_up(Parent &p)
{
    parent_wait_signals(p.wait);
    // The helper for name look-ups comes first, so that it never holds the
    // listening socket.
    if (settings().resolve_names && !peer_names_start())
        fprintf(stderr, "name look-ups could not be started: peers are shown without names for a minute\n");
    if (!admission_start(p.admission))
        return false;
    free_space_init();
    p.proxy = settings().proxy_protocol;
    p.room.senders = &settings().proxy_from;
    ListenList &where = settings().listen;
    char err[256];
    if (where.count == 0 && !listen_parse(nullptr, where, err, sizeof err))
        return false;
    // The metrics file's timer and its change wake-up, and every listener
    // past the first, are descriptors of the parent's own.
    if (p.proxy && !proxy_room_open(p.room, (settings().metrics_file[0] != '\0' ? 2 : 0) + where.count - 1))
        exit(1);
    for (size_t i = 0; i < where.count; i++) {
        p.listeners[i] = create_server_sock(where.entries[i], settings().port);
        if (p.listeners[i] < 0) {
            for (size_t j = 0; j < i; j++)
                close(p.listeners[j]);
            return false;
        }
        p.listener_count = i + 1;
    }
    bool folder_watched = command_watch_init();
    if (!folder_watched)
        fprintf(stderr, "no inotify instance for the command files: each tracker's file is looked at once a second\n");
    name_watch_start(folder_watched);
    // The header timer stays where it is created rather than among the
    // helpers' descriptors: with the header on, accepted sockets take
    // whichever descriptors the waiting connections leave free anyway.
    if (p.proxy)
        proxy_room_start_timer(p.room);
    parent_wait_start_metrics(p.wait, p.room, p.admission);
    return true;
}

void run_server()
{
    // Not on the stack: the waiting room alone takes some 80 KB.
    static Parent p;
    if (!set_up(p))
        return;
    for (;;) {
        // Wait: for the next connection or header while nothing else is to
        // be done, else only look, so that every admitted connection soon
        // gets its child.
        const bool idle = p.admission.count == 0;
        if (!p.proxy)
            say_accepting(p);
        Woken woken = parent_wait(p.wait, ListenerSet{p.listeners, p.listener_count, may_accept(p)}, p.room,
                                  p.admission, idle);
        // Admit: connections whose header has come, then new ones.
        if (woken.headers)
            take_headers(p);
        if (woken.listeners != 0)
            take_connections(p, woken.listeners);
        // Fork: one child a pass.
        fork_next(p);
    }
}

/* ---- child */

// The wait ends when the monotonic clock reaches the deadline. Setting the
// wall clock moves no deadline, so an idle child never wakes for nothing.
static void arm_timer(int timer, int64_t deadline, int64_t &armed)
{
    if (timer < 0 || deadline == armed)
        return;
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(deadline);
    if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0)
        armed = deadline;
}

// True when bytes from the tracker wait: in in_buf, or unread in the socket.
static bool input_waiting(const Connection &c)
{
    int unread = 0;
    return c.in_len > 0 || (ioctl(c.fd, FIONREAD, &unread) == 0 && unread > 0);
}

// Hands what is left in the queue to the socket once, without waiting: an
// orderly end should not drop a reply that could still go out.
static void write_remaining(Connection &c)
{
    if (c.out_len == 0 || device_files_blocked(c))
        return;
    // The connection is ending either way; what was written counts, so that
    // only commands still queued go back to the command file.
    ssize_t n = write(c.fd, c.out_buf, c.out_len);
    if (n > 0) {
        memmove(c.out_buf, c.out_buf + n, c.out_len - static_cast<size_t>(n));
        c.out_len -= static_cast<size_t>(n);
    }
}

// Handles every whole packet (and stray byte) already received, so that bytes
// that arrived are never dropped by an ending child. No command is taken from
// the command file any more: it could not be delivered.
static void drain_input(Connection &c, int64_t now)
{
    c.closing = true;
    while (!c.refused_imei[0] && process_has_work(c))
        process(c, now);
    // What follows a refused login is not handled, and the refusal is told
    // before the end it cut short.
    if (c.refused_imei[0])
        printf("login refused for IMEI %s\n", c.refused_imei);
}

// A child's end: its console lines go out, then the process ends at once.
// Exit handlers and destructors would free the parent's tables that the
// child inherited; touching those pages copies them, at a cost that grows
// with the number of connections the parent holds.
[[noreturn]] static void end_child(int status)
{
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

[[noreturn]] static void end_orderly(Connection &c, const char *line, int64_t now)
{
    drain_input(c, now);
    write_remaining(c);
    release_command_channel(c, now);
    fputs(line, stdout);
    close(c.fd);
    close_connection(c);
    end_child(0);
}

// A login the allow-list refuses: answered with nothing, and nothing after
// it is handled.
[[noreturn]] static void end_refused(Connection &c)
{
    write_remaining(c);
    count_refused(Refusal::allow_list);
    printf("login refused for IMEI %s\n", c.refused_imei);
    close(c.fd);
    close_connection(c);
    end_child(0);
}

// The failing read or write line; the record's streams end with the process,
// every line in them already durable.
[[noreturn]] static void end_at_once(Connection &c, bool on_write, int err, int64_t now)
{
    drain_input(c, now);
    release_command_channel(c, now);
    count_ended(Ending::error);
    printf(on_write ? "client disconnected: %s\n" : "socket closed : %s\n", strerror(err));
    close_connection(c);
    end_child(1);
}

[[noreturn]] void process_thread(Connection &c, int64_t now)
{
    // A write to a connection the tracker has closed must fail with an
    // error, not end the child silently.
    signal(SIGPIPE, SIG_IGN);
    // A broken lease on the command file: it is released at once anyway.
    signal(SIGIO, SIG_IGN);
    // A file-size limit (ulimit -f, LimitFSIZE=) must fail the append with
    // EFBIG, which keeps the line for a later attempt, not end the child.
    signal(SIGXFSZ, SIG_IGN);
    sigset_t wait_mask;
    command_watch_child_signals(wait_mask);

    int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    int64_t armed = -1;
    for (;;) {
        // While lines wait for a device file, the tracker is neither read
        // nor answered. Its bytes wait with TCP and the tracker, and no reply
        // leaves before the lines that led to it are written.
        bool held = device_files_blocked(c);

        // 1. Write what is queued.
        if (c.out_len > 0 && !held) {
            ssize_t n = write(c.fd, c.out_buf, c.out_len);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    end_at_once(c, true, errno, now);
            } else if (n > 0) {
                size_t left = c.out_len - static_cast<size_t>(n);
                memmove(c.out_buf, c.out_buf + n, left);
                c.out_len = left;
            }
        }

        // 2. Wait for input, for room to write, for the parent's word that
        // the command file changed, or for the next deadline; not at all
        // while the step has work. The deadline is worked out from the last
        // pass's time.
        const int events = (c.in_len < kBufSize ? POLLIN : 0) | (c.out_len > 0 ? POLLOUT : 0);
        struct pollfd fds[3] = {
            {held ? -1 : c.fd, static_cast<short>(events), 0},
            {timer, POLLIN, 0},
            {command_watch_parent_fd(), 0, 0},  // reports only an error: the parent has ended
        };
        struct timespec zero = {0, 0};
        bool busy = process_has_work(c);
        struct timespec one_second = {1, 0};
        const struct timespec *timeout = busy ? &zero : timer < 0 ? &one_second : nullptr;
        if (!busy)
            arm_timer(timer, next_deadline(c, now), armed);
        int ready = ppoll(fds, 3, timeout, &wait_mask);
        int wait_errno = errno;

        // The one reading of the clocks for this pass: every line written in
        // it goes by now, every interval by mono_now.
        now = clock_now();
        c.mono_now = clock_mono();

        // 3. Read.
        bool peer_closed = false;
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && c.in_len < kBufSize) {
            ssize_t n = read(c.fd, c.in_buf + c.in_len, kBufSize - c.in_len);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    end_at_once(c, false, errno, now);
            } else if (n == 0) {
                peer_closed = true;
            } else {
                c.in_len += static_cast<size_t>(n);
                c.last_receive = c.mono_now;
            }
        }
        bool timer_fired = false;
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            uint64_t expirations;
            if (read(timer, &expirations, sizeof expirations) < 0) {
                // Nothing to do: the deadline is worked out anew below.
            }
            armed = -1;
            timer_fired = true;
        }
        bool parent_gone = ready > 0 && fds[2].fd >= 0 && (fds[2].revents & (POLLERR | POLLHUP));
        if (parent_gone) {
            command_watch_parent_ended();
            name_watch_parent_ended();
        }
        command_channel_woken(c, ChannelWake{timer_fired, command_watch_take_signal(), parent_gone,
                                             command_watch_take_unwatched()}, now);

        // 4. One protocol step.
        process(c, now);

        // 5. The ends of the connection.
        if (c.refused_imei[0])
            end_refused(c);
        if (ready < 0 && wait_errno != EINTR) {
            char line[256];
            snprintf(line, sizeof line, "client disconnected: %s\n", strerror(wait_errno));
            count_ended(Ending::error);
            end_orderly(c, line, now);
        }
        if (peer_closed) {
            count_ended(Ending::peer_closed);
            end_orderly(c, "client closed the connection\n", now);
        }
        if (login_overdue(c)) {
            count_refused(Refusal::login_deadline);
            end_orderly(c, "client did not log in in time\n", now);
        }
        // A tracker whose bytes wait unread is not idle.
        if (device_files_blocked(c) && input_waiting(c))
            c.last_receive = c.mono_now;
        if (c.mono_now - c.last_receive > kIdleLimit) {
            count_ended(Ending::idle_limit);
            end_orderly(c, "client timed out\n", now);
        }
        if (command_watch_take_replaced() || c.command.superseded) {
            count_ended(Ending::replaced);
            end_orderly(c, "replaced by a newer connection of the same IMEI\n", now);
        }
    }
}
