// SPDX-License-Identifier: Apache-2.0
// The listener with its fork-per-connection accept loop (the parent), and the
// connection loop that serves one tracker (the child).
#include "sock_server.h"

#include "ZR12_protocol.h"
#include "allow_list.h"
#include "child_table.h"
#include "command_watch.h"
#include "connection.h"
#include "free_space.h"
#include "parent_memory.h"
#include "peer_names.h"
#include "proc_title.h"
#include "proxy_header.h"
#include "proxy_read.h"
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
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

/* ---- parent */

static volatile sig_atomic_t g_child_ended = 0;
static volatile sig_atomic_t g_hangup = 0;
static sigset_t g_parent_wait_mask;  // the parent's mask while it waits: SIGCHLD and SIGHUP let through
static bool g_at_limit = false;      // the connection limit was reached and is still held

// Connections accepted with TRACKER_PROXY_PROTOCOL that wait for their PROXY
// header. They sit in the parent's wait and are read only when bytes have
// come, so a slow or silent balancer connection never holds up the accept
// loop. The table is fixed: while it is full the listening socket is left
// out of the wait and new connections stay in the kernel's listen queue, as
// at the connection limit. Only peers in TRACKER_PROXY_FROM take a place, so
// only a balancer can fill it, and none holds its place beyond the header's
// deadline; a balancer sends its header at once, so places free in a moment.
constexpr size_t kHeaderWaitMax = 128;

struct HeaderWait {
    int fd = -1;         // -1: a free place
    int64_t due_ms = 0;  // monotonic: the whole header is due by then
    ProxyAddress peer;   // the balancer's side of the socket
    char peer_text[kProxyAddressTextMax] = "";
    ProxyProgress progress;
};

static HeaderWait g_header_waits[kHeaderWaitMax];
static size_t g_header_wait_count = 0;
// Places in use at most: kHeaderWaitMax, or fewer when the open-file limit
// is low. ppoll refuses (EINVAL) to wait on more descriptors than the limit
// allows, and a wait that always fails would spin without ever accepting.
static size_t g_header_wait_max = kHeaderWaitMax;
// Descriptors the parent holds besides the waiting headers: the standard
// streams, the listener, the command watch's three, the header timer, the
// name helper's pair, and one accepted socket on its way to a child.
constexpr size_t kParentFds = 12;
static int g_header_timer = -1;         // fires at the earliest header deadline
static int64_t g_header_timer_at = -1;  // what it is armed for; -1: not armed

// Connections accepted and admitted whose child is not forked yet, oldest
// first. In a storm the parent takes what the kernel has queued, up to
// kAdmittedMax, before it forks the next child: a fork costs far more than
// an accept, and while the kernel's queue (at most net.core.somaxconn) is
// full, a new tracker's SYN is dropped and the tracker waits out a retry of
// one, three, seven, then fifteen seconds, or has its handshake abandoned
// and is reset. The ring adds its places to the kernel's. It is not larger
// because every fork copies the parent's table of descriptors and every
// child closes the waiting ones, at a cost that grows with their number.
// Each is counted in the table of children from its accept on, so the
// limits see it at once. The ring lives in pages no child inherits; a child
// closes the waiting sockets by closing every descriptor but its own.
constexpr size_t kAdmittedMax = 4096;
struct Admitted {
    int fd;
    SourceKey source;
    ProxyAddress peer;  // the tracker's own address and port, for its presence file
};
static Admitted *g_admitted = nullptr;  // kAdmittedMax places
static size_t g_admitted_head = 0;      // the oldest
static size_t g_admitted_count = 0;

static void push_admitted(int fd, const SourceKey &source, const ProxyAddress &peer)
{
    g_admitted[(g_admitted_head + g_admitted_count) % kAdmittedMax] = Admitted{fd, source, peer};
    g_admitted_count++;
}

static bool pop_admitted(Admitted &out)
{
    if (g_admitted_count == 0)
        return false;
    out = g_admitted[g_admitted_head];
    g_admitted_head = (g_admitted_head + 1) % kAdmittedMax;
    g_admitted_count--;
    return true;
}

// The parent's wait: the listening socket, the command watch's two
// descriptors, the header timer, the metrics timer, then one place per
// waiting header.
constexpr size_t kFixedWaitFds = 5;
static struct pollfd g_wait_fds[kFixedWaitFds + kHeaderWaitMax];

/* The metrics file: rewritten by the parent at every tick of its timer. */

static int g_metrics_timer = -1;      // -1: no metrics file
static int64_t g_start_time = 0;
static bool g_metrics_failing = false;  // a failure was said

static void write_metrics()
{
    static char text[kMetricsTextMax];
    const char *path = settings().metrics_file;
    MetricsGauges gauges{child_table_count() + g_header_wait_count, g_at_limit, g_start_time};
    size_t len = metrics_format(server_counters(), gauges, text, sizeof text);
    int err = metrics_replace(path, text, len);
    if (err != 0 && !g_metrics_failing)
        fprintf(stderr, "cannot write metrics file %s: %s\n", path, strerror(err));
    else if (err == 0 && g_metrics_failing)
        fprintf(stderr, "metrics file %s written again\n", path);
    g_metrics_failing = err != 0;
}

// With TRACKER_METRICS_FILE set: the counts moved to the page the children
// share, the file written at once and then at every interval. The timer is
// relative and periodic on the monotonic clock, so a step of the wall clock
// neither hurries nor delays it.
static void start_metrics()
{
    if (settings().metrics_file[0] == '\0')
        return;
    g_start_time = clock_now();
    if (!server_counters_share())
        fprintf(stderr, "no shared memory for the counts: the metrics file holds the server's own\n");
    g_metrics_timer = fd_move_high(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    struct itimerspec every = {};
    every.it_value.tv_sec = every.it_interval.tv_sec = static_cast<time_t>(settings().metrics_interval);
    if (g_metrics_timer >= 0)
        timerfd_settime(g_metrics_timer, 0, &every, nullptr);
    write_metrics();
}

static void on_child_exit(int) { g_child_ended = 1; }
static void on_hangup(int) { g_hangup = 1; }

// Reaps every ended child; called outside the signal handler, so that the
// command watch and the table of children forget the child in the same step.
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
        command_watch_child_ended(pid);
        child_table_remove(pid);
    }
}

// A reload (SIGHUP, as a service manager sends it) reads the allow-list
// again. The other settings come from the environment the server was started
// with, so there is nothing else to read; the parent and its connections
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

static long connection_limit()
{
    long limit = settings().max_connections;
    return limit == 0 || limit > kMaxTrackedConnections ? kMaxTrackedConnections : limit;
}

// False while as many children live as the limit allows: the parent then
// leaves new connections in the kernel's queue. Says so when that begins and
// when it ends.
static bool below_connection_limit()
{
    long limit = connection_limit();
    // A connection waiting for its header becomes a child once it has one.
    bool full = child_table_count() + g_header_wait_count >= static_cast<size_t>(limit);
    if (full && !g_at_limit) {
        printf("connection limit of %ld reached: new connections wait\n", limit);
        server_counters().limit_reached++;
    }
    else if (!full && g_at_limit)
        printf("below the connection limit of %ld again: accepting\n", limit);
    g_at_limit = full;
    return !full;
}

// The earliest header deadline, or INT64_MAX when no header is awaited.
static int64_t earliest_header_due()
{
    int64_t due = INT64_MAX;
    for (const HeaderWait &w : g_header_waits)
        if (w.fd >= 0)
            due = std::min(due, w.due_ms);
    return due;
}

// The header timer set to the earliest deadline, as an absolute reading of
// the monotonic clock: a wall-clock step moves no deadline.
static void arm_header_timer(int64_t due)
{
    if (g_header_timer < 0 || due == g_header_timer_at)
        return;
    struct itimerspec when = {};
    if (due != INT64_MAX) {
        when.it_value.tv_sec = static_cast<time_t>(due / 1000);
        when.it_value.tv_nsec = static_cast<long>(due % 1000) * 1000000;
        if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0)
            when.it_value.tv_nsec = 1;  // zero would disarm it
    }
    if (timerfd_settime(g_header_timer, TFD_TIMER_ABSTIME, &when, nullptr) == 0)
        g_header_timer_at = due;
}

struct Woken {
    bool listener = false;  // a connection waits to be accepted
    bool headers = false;   // a waiting header has bytes, or a deadline may have passed
};

// Blocks until the listening socket has a connection waiting and the
// connection limit lets it in, or a connection waiting for its header needs
// a look, serving the command watch, reaping children and answering reloads
// meanwhile; with block false, looks once without waiting. SIGCHLD and
// SIGHUP are let through only here, so no end of a child slips between a
// check and the wait.
static Woken wait_for_connection(int server, bool block)
{
    const bool proxy = settings().proxy_protocol;
    for (;;) {
        // Every connection waiting for its header must find a place in the
        // queue of admitted connections once it has one.
        bool accepting = below_connection_limit() && g_header_wait_count < g_header_wait_max &&
                         g_admitted_count + g_header_wait_count < kAdmittedMax;
        int64_t due = earliest_header_due();
        arm_header_timer(due);
        g_wait_fds[0] = {accepting ? server : -1, POLLIN, 0};
        g_wait_fds[1] = {command_watch_registration_fd(), POLLIN, 0};
        g_wait_fds[2] = {command_watch_event_fd(), POLLIN, 0};
        g_wait_fds[3] = {due != INT64_MAX ? g_header_timer : -1, POLLIN, 0};
        g_wait_fds[4] = {g_metrics_timer, POLLIN, 0};
        for (size_t i = 0; proxy && i < g_header_wait_max; i++)
            g_wait_fds[kFixedWaitFds + i] = {g_header_waits[i].fd, POLLIN, 0};
        nfds_t count = kFixedWaitFds + (proxy ? g_header_wait_max : 0);
        // The timer wakes the wait at the earliest deadline; the timeout too,
        // should the timer be missing.
        struct timespec timeout = {0, 0};
        if (due != INT64_MAX && block) {
            int64_t left = std::max<int64_t>(due - clock_mono_ms(), 0) + 1;
            timeout.tv_sec = static_cast<time_t>(left / 1000);
            timeout.tv_nsec = static_cast<long>(left % 1000) * 1000000;
        }
        int ready = ppoll(g_wait_fds, count, due != INT64_MAX || !block ? &timeout : nullptr, &g_parent_wait_mask);
        if (ready > 0 && (g_wait_fds[1].revents & POLLIN))
            command_watch_read_registrations();
        if (ready > 0 && (g_wait_fds[2].revents & POLLIN))
            command_watch_read_events();
        reap_children();
        reload_on_hangup();
        if (ready > 0 && (g_wait_fds[4].revents & POLLIN)) {
            uint64_t expirations;
            if (read(g_metrics_timer, &expirations, sizeof expirations) > 0)
                write_metrics();
        }
        Woken woken;
        if (ready > 0 && (g_wait_fds[3].revents & POLLIN)) {
            uint64_t expirations;
            if (read(g_header_timer, &expirations, sizeof expirations) < 0) {
                // Nothing to do: it is armed anew before the next wait.
            }
            g_header_timer_at = -1;
        }
        woken.headers = due != INT64_MAX && (ready == 0 || g_wait_fds[3].revents != 0);
        for (size_t i = 0; ready > 0 && proxy && i < g_header_wait_max; i++)
            woken.headers = woken.headers || g_wait_fds[kFixedWaitFds + i].revents != 0;
        woken.listener = ready > 0 && g_wait_fds[0].revents != 0;
        if (woken.listener || woken.headers || !block)
            return woken;
    }
}

int listen_backlog(long setting, long somaxconn)
{
    long cap = somaxconn > 0 && somaxconn <= INT_MAX ? somaxconn : SOMAXCONN;
    return static_cast<int>(setting == 0 || setting > cap ? cap : setting);
}

// The kernel's cap on a listen backlog, or 0 when it cannot be read.
static long kernel_somaxconn()
{
    FILE *f = fopen("/proc/sys/net/core/somaxconn", "re");
    if (f == nullptr)
        return 0;
    long v = 0;
    if (fscanf(f, "%ld", &v) != 1)
        v = 0;
    fclose(f);
    return v;
}

int create_server_sock(const char *address, int port)
{
    static struct sockaddr_in client_addr;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        fprintf(stderr, "Failed to create server socket.\n");
        return -1;
    }
    memset(&client_addr, 0, sizeof client_addr);
    client_addr.sin_family = AF_INET;
    client_addr.sin_addr.s_addr = inet_addr(address);
    client_addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));

    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) {
        fprintf(stderr, "Failed to set socket address %s:%d\n", address, port);
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&client_addr), sizeof client_addr) < 0) {
        fprintf(stderr, "Failed to bind server socket on %s:%d\n", address, port);
        close(fd);
        return -1;
    }
    // A fleet reconnects all at once: a short queue would drop most of its
    // connection attempts, each then waiting seconds for its retry.
    if (listen(fd, listen_backlog(settings().backlog, kernel_somaxconn())) < 0) {
        fprintf(stderr, "Failed to listen on %s:%d\n", address, port);
        close(fd);
        return -1;
    }
    // Non-blocking, so that a connection that vanished between the wait and
    // the accept cannot hold the parent in accept while the watch waits.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    printf("Listening on %s port %d\n", address, port);
    return fd;
}

void set_nonblock(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        fprintf(stderr, "Failed to get flags for file descriptor %d: %s\n", fd, strerror(errno));
        exit(1);
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        fprintf(stderr, "Failed to set flags for file descriptor %d: %s\n", fd, strerror(errno));
        exit(1);
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) < 0) {
        fprintf(stderr, "Failed to set keepalive\n");
        return;
    }
    printf("SO_KEEPALIVE set on socket\n");
}

// True when source has as many connections as one address may have.
static bool source_is_full(const SourceKey &source)
{
    long limit = settings().max_per_source;
    return limit > 0 && child_table_from(source) >= static_cast<size_t>(limit);
}

// Frees a place in the table of waiting headers; closes its socket unless it
// goes on to a child.
static void release_header_wait(HeaderWait &w, bool close_socket)
{
    if (close_socket)
        close(w.fd);
    w.fd = -1;
    g_header_wait_count--;
}

// Accepts one connection and, when its peer may send headers, gives it a
// place to wait for its header in; any other peer is closed at once, before
// a byte of it is read.
static void accept_for_header(int server)
{
    printf("Accepting connections with file descriptor: %d\n", server);
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    int fd = accept(server, reinterpret_cast<struct sockaddr *>(&peer), &len);
    if (fd < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR)
            printf("Failed to accept connection with file descriptor %d: %s\n", server, strerror(errno));
        return;
    }
    server_counters().accepted++;
    HeaderWait *place = nullptr;
    for (size_t i = 0; i < g_header_wait_max; i++)
        if (g_header_waits[i].fd < 0) {
            place = &g_header_waits[i];
            break;
        }
    ProxyAddress address;
    char text[kProxyAddressTextMax] = "";
    if (proxy_address_from_sockaddr(reinterpret_cast<struct sockaddr *>(&peer), address))
        proxy_address_text(address, text, sizeof text);
    if (!proxy_from_match(settings().proxy_from, reinterpret_cast<struct sockaddr *>(&peer))) {
        printf("connection from %s closed: not in TRACKER_PROXY_FROM\n", text);
        count_refused(Refusal::proxy_from);
        close(fd);
        return;
    }
    if (place == nullptr) {  // cannot happen: the listener is left out of the wait when full
        close(fd);
        return;
    }
    place->fd = fd;
    place->due_ms = clock_mono_ms() + kProxyHeaderTimeout * 1000;
    place->peer = address;
    memcpy(place->peer_text, text, sizeof text);
    place->progress.have = 0;
    g_header_wait_count++;
}

// Closes every connection whose header is overdue.
static void expire_header_waits()
{
    int64_t now = clock_mono_ms();
    for (HeaderWait &w : g_header_waits)
        if (w.fd >= 0 && now >= w.due_ms) {
            printf("connection from %s closed: no whole PROXY header within %d s\n", w.peer_text,
                   kProxyHeaderTimeout);
            count_refused(Refusal::proxy_header);
            release_header_wait(w, true);
        }
}

// A connection admitted: non-blocking with keep-alive, counted under source
// and queued for its child; closed instead only when the table of children
// is full, which the limits keep from happening.
static void queue_admitted(int fd, const SourceKey &source, const ProxyAddress &peer)
{
    set_nonblock(fd);
    if (child_table_reserve(source))
        push_admitted(fd, source, peer);
    else
        close(fd);
}

// The connection whose header is whole, shown and counted under the
// tracker's own address (the socket's, for a LOCAL header or an UNKNOWN
// line), and queued for its child unless that address has too many already.
static void admit_after_header(int fd, const HeaderWait &w, const ProxyHeader &h)
{
    const ProxyAddress &real = h.family != kProxyNoFamily ? h.source : w.peer;
    char text[kProxyAddressTextMax] = "";
    proxy_address_text(real, text, sizeof text);
    // Names are looked up for IPv4 addresses; an IPv6 source shows none.
    char host[kNameMax] = "";
    if (real.family == AF_INET) {
        uint32_t ipv4;
        memcpy(&ipv4, real.addr, sizeof ipv4);
        peer_name(ipv4, host, sizeof host);
    }
    printf("Incoming connection accepted from %s[%s]\n", host, text);
    SourceKey key = source_key_of(real);
    if (source_is_full(key)) {
        printf("connection from %s closed: %ld connections from that address already\n", text,
               settings().max_per_source);
        count_refused(Refusal::per_source_limit);
        close(fd);
        return;
    }
    queue_admitted(fd, key, real);
}

// Reads every waiting header that has bytes, and queues each connection
// admitted with a whole one.
static void step_header_waits()
{
    for (size_t i = 0; i < g_header_wait_max; i++) {
        HeaderWait &w = g_header_waits[i];
        if (w.fd < 0 || g_wait_fds[kFixedWaitFds + i].revents == 0)
            continue;
        g_wait_fds[kFixedWaitFds + i].revents = 0;
        ProxyParse parse;
        int err = 0;
        switch (proxy_read_step(w.fd, w.progress, parse, err)) {
        case ProxyRead::waiting:
            break;
        case ProxyRead::invalid:
            printf("connection from %s closed: %s\n", w.peer_text, parse.reason);
            count_refused(Refusal::proxy_header);
            release_header_wait(w, true);
            break;
        case ProxyRead::ended:
            printf("connection from %s ended before a whole PROXY header\n", w.peer_text);
            count_refused(Refusal::proxy_header);
            release_header_wait(w, true);
            break;
        case ProxyRead::failed:
            printf("connection from %s closed: PROXY header not read: %s\n", w.peer_text, strerror(err));
            count_refused(Refusal::proxy_header);
            release_header_wait(w, true);
            break;
        case ProxyRead::complete: {
            int fd = w.fd;
            release_header_wait(w, false);
            admit_after_header(fd, w, parse.header);
            break;
        }
        }
    }
}

// "Accepting connections ..." opens each connection's lines, as it did when
// the parent waited for one connection at a time: said before the first
// look for the next connection, and not again until one is taken.
static bool g_accepting_said = false;

static void say_accepting(int server)
{
    if (!g_accepting_said)
        printf("Accepting connections with file descriptor: %d\n", server);
    g_accepting_said = true;
}

// Takes one connection from the kernel's queue without waiting, and queues
// it for its child unless its address has too many already. False when
// none was there to take.
static bool take_connection(int server)
{
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept(server, reinterpret_cast<struct sockaddr *>(&peer), &len);
    if (fd < 0) {
        // Nothing waits any more, or what waited went away. Out of
        // descriptors while connections wait for their children is no
        // failure either: each fork gives one back, and the rest wait in the
        // kernel's queue.
        bool quiet = errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR ||
                     ((errno == EMFILE || errno == ENFILE) && g_admitted_count > 0);
        if (!quiet)
            printf("Failed to accept connection with file descriptor %d: %s\n", server, strerror(errno));
        return false;
    }
    g_accepting_said = false;
    server_counters().accepted++;
    char host[kNameMax];
    peer_name(peer.sin_addr.s_addr, host, sizeof host);
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    printf("Incoming connection accepted from %s[%s]\n", host, dotted);
    SourceKey source = source_key_ipv4(peer.sin_addr.s_addr);
    if (source_is_full(source)) {
        printf("connection from %s closed: %ld connections from that address already\n", dotted,
               settings().max_per_source);
        count_refused(Refusal::per_source_limit);
        close(fd);
        return true;
    }
    ProxyAddress address;
    proxy_address_from_sockaddr(reinterpret_cast<struct sockaddr *>(&peer), address);
    queue_admitted(fd, source, address);
    return true;
}

// Takes what the kernel has queued, within the limits: waits for it while no
// admitted connection waits for its child, else only looks. With
// TRACKER_PROXY_PROTOCOL the peer is checked against TRACKER_PROXY_FROM, its
// header read and parsed, and the tracker's own address replaces the peer's
// in the accept line and the per-source limit.
static void admit_connections(int server)
{
    const bool proxy = settings().proxy_protocol;
    for (;;) {
        const bool idle = g_admitted_count == 0;
        if (!proxy)
            say_accepting(server);
        Woken woken = wait_for_connection(server, idle);
        if (proxy) {
            if (woken.headers) {
                expire_header_waits();
                step_header_waits();
            }
            if (woken.listener)
                accept_for_header(server);
        } else if (woken.listener) {
            for (;;) {
                say_accepting(server);
                if (g_admitted_count >= kAdmittedMax || !below_connection_limit() || !take_connection(server))
                    break;
            }
        }
        if (!idle || g_admitted_count > 0)
            return;
    }
}

static Connection g_connection;

// Closes every descriptor above standard error but keep_a and keep_b: the
// listener, the helpers' descriptors and the sockets of the connections
// still waiting for their own children are the parent's, and a copy held
// here would keep each of those connections open after its own child ended.
// One call per gap, whatever the number of waiting connections.
static void close_all_but(int keep_a, int keep_b)
{
    int keep[2] = {std::min(keep_a, keep_b), std::max(keep_a, keep_b)};
    unsigned from = 3;
    for (int k : keep) {
        if (k < static_cast<int>(from))
            continue;
        if (static_cast<unsigned>(k) > from)
            close_range(from, static_cast<unsigned>(k) - 1, 0);
        from = static_cast<unsigned>(k) + 1;
    }
    close_range(from, ~0U, 0);
}

[[noreturn]] static void serve_in_child(const Admitted &admitted)
{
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
    close_all_but(admitted.fd, command_watch_parent_fd());
    int64_t now = clock_now();
    Connection &c = new_connection(g_connection, admitted.fd, now);
    presence_set_peer(c.presence, admitted.peer);
    process_thread(c, now);
}

// Standard error's line when the queue of admitted connections cannot be
// had; the server then serves nothing.
static bool set_up_admitted_queue()
{
    g_admitted = static_cast<Admitted *>(parent_only_pages(kAdmittedMax * sizeof(Admitted)));
    if (g_admitted == nullptr)
        fprintf(stderr, "no memory for the queue of accepted connections\n");
    return g_admitted != nullptr;
}

// A storm holds many accepted connections at once: the soft limit on open
// descriptors goes up to the hard one, which the service manager or the
// administrator set.
static void raise_descriptor_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

// With the PROXY header on, the places for waiting headers are what the
// open-file limit leaves beside the parent's own descriptors; false, with
// standard error's line, when not even one is left.
static bool size_header_waits()
{
    struct rlimit rl;
    if (!settings().proxy_protocol || getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
        return true;
    size_t limit = static_cast<size_t>(rl.rlim_cur);
    // The metrics file's timer is one more.
    const size_t parent_fds = kParentFds + (settings().metrics_file[0] != '\0' ? 1 : 0);
    size_t places = limit > parent_fds ? limit - parent_fds : 0;
    g_header_wait_max = std::min(places, kHeaderWaitMax);
    if (g_header_wait_max == 0)
        fprintf(stderr, "open-file limit of %zu is too low for TRACKER_PROXY_PROTOCOL=1: at least %zu needed\n", limit,
                parent_fds + 1);
    return g_header_wait_max > 0;
}

// A fork that failed (the process limit, memory) closes the accepted
// connection; the tracker tries again. Said on the console at most once a
// second, each line with the count since start, so a storm of failures
// neither goes unseen nor floods the journal.
static uint64_t g_fork_failures = 0;
static int64_t g_fork_failure_said_ms = INT64_MIN;

static void say_fork_failed(int err)
{
    g_fork_failures++;
    server_counters().fork_failures++;
    int64_t now = clock_mono_ms();
    if (g_fork_failure_said_ms != INT64_MIN && now - g_fork_failure_said_ms < 1000)
        return;
    g_fork_failure_said_ms = now;
    printf("cannot start a process for a connection: %s; connection closed (%llu so far)\n", strerror(err),
           static_cast<unsigned long long>(g_fork_failures));
}

void run_server()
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
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGHUP);
    sigprocmask(SIG_BLOCK, &block, &g_parent_wait_mask);
    sigdelset(&g_parent_wait_mask, SIGCHLD);
    sigdelset(&g_parent_wait_mask, SIGHUP);

    // The helper for name look-ups comes first, so that it never holds the
    // listening socket.
    if (settings().resolve_names && !peer_names_start())
        fprintf(stderr, "name look-ups could not be started: peers are shown without names for a minute\n");
    if (!set_up_admitted_queue())
        return;
    free_space_init();
    raise_descriptor_limit();
    if (!size_header_waits())
        exit(1);
    int server = create_server_sock("0.0.0.0", settings().port);
    if (server < 0)
        return;
    if (!command_watch_init())
        fprintf(stderr, "no inotify instance for the command files: each tracker's file is looked at once a second\n");
    // Not moved up among the helpers' descriptors: with the header on,
    // accepted sockets take whichever descriptors the connections waiting
    // for their headers leave free anyway, and a timer keeps its clock only
    // under the descriptor it was created with where a test steers the clock.
    if (settings().proxy_protocol)
        g_header_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    start_metrics();
    for (;;) {
        admit_connections(server);
        Admitted next;
        if (!pop_admitted(next))
            continue;
        // Unwritten console lines would otherwise be written again by the child.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0)
            serve_in_child(next);
        if (pid < 0)
            say_fork_failed(errno);
        if (pid < 0 || !child_table_add_reserved(pid, next.source))
            child_table_unreserve(next.source);
        close(next.fd);
    }
}

/* ---- child */

// True when the connection has been set up longer than a tracker may take
// to log in, without logging in.
static bool login_overdue(const Connection &c)
{
    long limit = settings().login_timeout;
    return !c.logged_in && limit > 0 && c.mono_now - c.started_mono > limit;
}

// The next monotonic second at which a time rule may act: the idle limit,
// the login deadline, the status request on an empty input buffer, or a look
// at the command file where no watch tells of changes.
static int64_t next_deadline(const Connection &c, int64_t now)
{
    int64_t deadline = c.last_receive + kIdleLimit + 1;
    // While lines wait for a device file, only the next attempt and the idle
    // limit can act.
    // The device files' retry and the stray-byte window go by wall-clock
    // seconds: carried over to the monotonic clock from now.
    auto from_wall = [&](int64_t at) {
        return at == INT64_MAX ? INT64_MAX : c.mono_now + std::max<int64_t>(at - now, 0);
    };
    if (device_files_blocked(c))
        return std::min(deadline, from_wall(device_files_retry_at(c)));
    deadline = std::min(deadline, from_wall(stray_count_due(c)));
    if (c.in_len == 0)
        deadline = std::min(deadline, c.status_request_mono + kStatusRequestInterval + 1);
    if (!c.logged_in && settings().login_timeout > 0)
        deadline = std::min(deadline, c.started_mono + settings().login_timeout + 1);
    // The command file's looks go by wall-clock seconds (its files' times
    // are wall-clock times): carried over to the monotonic clock from now.
    int64_t look = command_look_deadline(c, now);
    if (look != INT64_MAX)
        deadline = std::min(deadline, c.mono_now + std::max<int64_t>(look - now, 0));
    return deadline;
}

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

// A child's end. The console lines go out first; then the process ends
// without running exit handlers and destructors: they would free the copy
// of the parent's tables that the child inherited, touching (and so
// copying) every page of them, at a cost that grows with the number of
// connections the parent holds.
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
    // A write to a connection that the tracker has closed must come back as
    // an error, not end the child silently. SIGIO tells of a broken lease on
    // the command file, which is released at once anyway.
    signal(SIGPIPE, SIG_IGN);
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
        // nor answered: its bytes stay with TCP and with the tracker, and a
        // reply does not leave before the lines that led to it are written.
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
        struct pollfd fds[3];
        fds[0].fd = held ? -1 : c.fd;
        fds[0].events = static_cast<short>((c.in_len < kBufSize ? POLLIN : 0) | (c.out_len > 0 ? POLLOUT : 0));
        fds[0].revents = 0;
        fds[1].fd = timer;
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        fds[2].fd = command_watch_parent_fd();  // reports only an error: the parent has ended
        fds[2].events = 0;
        fds[2].revents = 0;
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
        if (parent_gone)
            command_watch_parent_ended();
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
