#include "sock_server.h"

#include "ZR12_protocol.h"
#include "command_watch.h"
#include "connection.h"
#include "util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

/* ---- parent */

static volatile sig_atomic_t g_live_children = 0;

// Reaps every ended child, right when it ends. The handler restarts the
// accept it lands in, so a connection's end adds no console line.
static void on_child_exit(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        g_live_children = g_live_children - 1;
    errno = saved;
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
    if (listen(fd, kBacklog) < 0) {
        fprintf(stderr, "Failed to listen on %s:%d\n", address, port);
        close(fd);
        return -1;
    }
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

int wait_for_client(int server)
{
    printf("Accepting connections with file descriptor: %d\n", server);
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept(server, reinterpret_cast<struct sockaddr *>(&peer), &len);
    if (fd < 0) {
        if (errno == EINTR)
            return -1;
        printf("Failed to accept connection with file descriptor %d: %s\n", server, strerror(errno));
        return -1;
    }
    char host[NI_MAXHOST] = "";
    if (getnameinfo(reinterpret_cast<struct sockaddr *>(&peer), sizeof peer, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        host[0] = '\0';
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    printf("Incoming connection accepted from %s[%s]\n", host, dotted);
    set_nonblock(fd);
    return fd;
}

static Connection g_connection;

void run_server()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child_exit;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
    sigaction(SIGCHLD, &sa, nullptr);

    int server = create_server_sock("0.0.0.0", settings().port);
    if (server < 0)
        return;
    for (;;) {
        int fd = wait_for_client(server);
        if (fd < 0)
            continue;
        // Unwritten console lines would otherwise be written again by the child.
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid == 0) {
            signal(SIGCHLD, SIG_DFL);
            close(server);
            process_thread(new_connection(g_connection, fd));
        }
        if (pid > 0)
            g_live_children = g_live_children + 1;
        close(fd);
    }
}

/* ---- child */

// Time left until the next whole second of the wall clock. Waking there makes
// every time rule (counted in whole seconds) take effect at the pass right
// after its second begins, and notices a jump of the clock within a second.
static struct timespec until_next_second()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec left = {0, 1000000000L - now.tv_nsec};
    return left;
}

// Hands what is left in the queue to the socket once, without waiting: an
// orderly end should not drop a reply that could still go out.
static void write_remaining(Connection &c)
{
    if (c.out_len > 0 && write(c.fd, c.out_buf, c.out_len) < 0) {
        // The connection is ending either way.
    }
}

// Handles every whole packet (and stray byte) already received, so that bytes
// that arrived are never dropped by an ending child. No command is taken from
// the command file any more: it could not be delivered.
static void drain_input(Connection &c)
{
    c.closing = true;
    while (process_has_work(c))
        process(c);
}

[[noreturn]] static void end_orderly(Connection &c, const char *line)
{
    drain_input(c);
    write_remaining(c);
    fputs(line, stdout);
    close(c.fd);
    close_connection(c);
    command_watch_stop(c);
    exit(0);
}

// The failing read or write line; the record's streams end with the process,
// every line in them already durable.
[[noreturn]] static void end_at_once(Connection &c, bool on_write, int err)
{
    drain_input(c);
    printf(on_write ? "client disconnected: %s\n" : "socket closed : %s\n", strerror(err));
    close_connection(c);
    exit(1);
}

[[noreturn]] void process_thread(Connection &c)
{
    // A write to a connection that the tracker has closed must come back as
    // an error, not end the child silently. SIGIO tells of a broken lease on
    // the command file, which is released at once anyway.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGIO, SIG_IGN);

    int64_t last_receive = clock_now();
    int64_t last_tick = last_receive;
    for (;;) {
        // 1. Write what is queued.
        if (c.out_len > 0) {
            ssize_t n = write(c.fd, c.out_buf, c.out_len);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    end_at_once(c, true, errno);
            } else if (n > 0) {
                size_t left = c.out_len - static_cast<size_t>(n);
                memmove(c.out_buf, c.out_buf + n, left);
                c.out_len = left;
            }
        }

        // 2. Wait for input, for room to write, for a change of the command
        // file, or for the next second; not at all while the step has work.
        struct pollfd fds[2];
        nfds_t nfds = 1;
        fds[0].fd = c.fd;
        fds[0].events = static_cast<short>((c.in_len < kBufSize ? POLLIN : 0) | (c.out_len > 0 ? POLLOUT : 0));
        fds[0].revents = 0;
        if (c.watch_fd >= 0) {
            fds[1].fd = c.watch_fd;
            fds[1].events = POLLIN;
            fds[1].revents = 0;
            nfds = 2;
        }
        struct timespec timeout = {0, 0};
        if (!process_has_work(c))
            timeout = until_next_second();
        int ready = ppoll(fds, nfds, &timeout, nullptr);
        int wait_errno = errno;

        // 3. Read.
        bool peer_closed = false;
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && c.in_len < kBufSize) {
            ssize_t n = read(c.fd, c.in_buf + c.in_len, kBufSize - c.in_len);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    end_at_once(c, false, errno);
            } else if (n == 0) {
                peer_closed = true;
            } else {
                c.in_len += static_cast<size_t>(n);
                last_receive = clock_now();
            }
        }
        if (ready > 0 && nfds == 2 && (fds[1].revents & POLLIN))
            command_watch_read(c);
        int64_t now = clock_now();
        if (now != last_tick) {
            last_tick = now;
            command_watch_tick(c);
        }

        // 4. One protocol step.
        process(c);

        // 5. The ends of the connection.
        if (ready < 0 && wait_errno != EINTR)
        {
            char line[256];
            snprintf(line, sizeof line, "client disconnected: %s\n", strerror(wait_errno));
            end_orderly(c, line);
        }
        if (peer_closed)
            end_orderly(c, "client closed the connection\n");
        if (clock_now() - last_receive > kIdleLimit)
            end_orderly(c, "client timed out\n");
    }
}
