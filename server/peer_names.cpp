// SPDX-License-Identifier: Apache-2.0
// Peers' host names looked up by a helper process beside the accept loop,
// with a cache of recent answers.
#include "peer_names.h"

#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// An address as the helper is asked for it and the cache keys it: its
// family (4 or 6) and its bytes, an IPv4 address in the first 4, the rest
// zero. A request is this key alone.
struct PeerKey {
    uint8_t family;
    uint8_t addr[16];
};

bool same(const PeerKey &a, const PeerKey &b) { return memcmp(&a, &b, sizeof a) == 0; }

// False for an address of neither family, which is not looked up.
bool key_of(const ProxyAddress &a, PeerKey &out)
{
    memset(&out, 0, sizeof out);
    if (a.family != AF_INET && a.family != AF_INET6)
        return false;
    out.family = a.family == AF_INET ? 4 : 6;
    memcpy(out.addr, a.addr, a.family == AF_INET ? 4 : 16);
    return true;
}

ProxyAddress address_of(const PeerKey &k)
{
    ProxyAddress a;
    a.family = k.family == 4 ? AF_INET : AF_INET6;
    memcpy(a.addr, k.addr, k.family == 4 ? 4 : 16);
    return a;
}

// The helper's answer, sent whole as one message.
struct Answer {
    PeerKey key;
    uint8_t found;
    char name[kNameMax];
};

struct CacheEntry {
    bool used;
    bool found;
    PeerKey key;
    int64_t expires;  // monotonic seconds
    char name[kNameMax];
};

CacheEntry g_cache[kNameCacheSlots];
name_resolver g_resolve = nullptr;
int g_wait_ms = kNameWaitMs;
bool g_enabled = false;       // look-ups were asked for
int g_fd = -1;                // the parent's end of the helper's socket; -1 while none runs
bool g_pending = false;       // a request is out and unanswered
int64_t g_started_at = 0;     // monotonic second of the last start

bool system_resolve(const ProxyAddress &addr, char *name, size_t size)
{
    struct sockaddr_storage peer;
    socklen_t len = proxy_address_to_sockaddr(addr, peer);
    return len != 0 && getnameinfo(reinterpret_cast<struct sockaddr *>(&peer), len, name,
                                   static_cast<socklen_t>(size), nullptr, 0, NI_NAMEREQD) == 0;
}

/* ---- the helper */

[[noreturn]] void run_helper(int fd)
{
    // Only its socket and the standard streams: nothing of the parent's.
    if (fd > 3)
        close_range(3, static_cast<unsigned>(fd - 1), 0);
    close_range(static_cast<unsigned>(fd + 1), ~0U, 0);
    signal(SIGHUP, SIG_IGN);   // a reload is the parent's business
    signal(SIGPIPE, SIG_IGN);  // a parent gone shows as a failed send
    signal(SIGCHLD, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    prctl(PR_SET_NAME, "tracker-names");
    for (;;) {
        PeerKey key;
        ssize_t n = recv(fd, &key, sizeof key, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0);  // the parent has ended
        if (n != static_cast<ssize_t>(sizeof key) || (key.family != 4 && key.family != 6))
            continue;
        Answer a;
        memset(&a, 0, sizeof a);
        a.key = key;
        a.found = g_resolve(address_of(key), a.name, sizeof a.name) ? 1 : 0;
        if (!a.found)
            a.name[0] = '\0';
        a.name[sizeof a.name - 1] = '\0';
        if (send(fd, &a, sizeof a, MSG_NOSIGNAL) < 0)
            _exit(0);
    }
}

// Starts the helper as a grandchild, so that it is no child of the parent.
bool start_helper()
{
    g_started_at = clock_mono();
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    fflush(stdout);
    fflush(stderr);
    pid_t middle = fork();
    if (middle == 0) {
        close(sv[0]);
        pid_t helper = fork();
        if (helper == 0)
            run_helper(sv[1]);
        _exit(helper < 0 ? 1 : 0);
    }
    close(sv[1]);
    int status = 0;
    while (middle > 0 && waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (middle < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        close(sv[0]);
        return false;
    }
    g_fd = fd_move_high(sv[0]);
    g_pending = false;
    return g_fd >= 0;
}

void helper_ended()
{
    close(g_fd);
    g_fd = -1;
    g_pending = false;
    fprintf(stderr, "name look-ups stopped: peers are shown without names for a minute\n");
}

// The slot of an address: its bytes folded to one word, so that IPv6
// addresses differing in their last bytes alone spread like IPv4 ones.
CacheEntry &cache_slot(const PeerKey &key)
{
    uint32_t h = key.family;
    for (uint8_t b : key.addr)
        h = h * 31 + b;
    return g_cache[(h * 2654435761u) >> 24 & (kNameCacheSlots - 1)];
}

// Takes every answer that has arrived, in time or late, into the cache.
void take_answers()
{
    while (g_fd >= 0) {
        Answer a;
        ssize_t n = recv(g_fd, &a, sizeof a, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (n <= 0) {
            helper_ended();
            return;
        }
        if (n != static_cast<ssize_t>(sizeof a))
            continue;
        g_pending = false;
        a.name[sizeof a.name - 1] = '\0';
        CacheEntry &e = cache_slot(a.key);
        e.used = true;
        e.found = a.found != 0;
        e.key = a.key;
        e.expires = clock_mono() + (e.found ? kNameTtl : kNoNameTtl);
        memcpy(e.name, a.name, sizeof e.name);
    }
}

// True when the cache holds a fresh answer for addr; the name (empty for an
// address without one) then goes to name.
bool from_cache(const PeerKey &key, char *name, size_t size)
{
    const CacheEntry &e = cache_slot(key);
    if (!e.used || !same(e.key, key) || clock_mono() >= e.expires)
        return false;
    snprintf(name, size, "%s", e.found ? e.name : "");
    return true;
}

} // namespace

bool peer_names_start(name_resolver resolve, int wait_ms)
{
    g_resolve = resolve != nullptr ? resolve : system_resolve;
    g_wait_ms = wait_ms;
    g_enabled = true;
    return g_fd >= 0 || start_helper();
}

void peer_names_stop()
{
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
    g_pending = false;
    g_enabled = false;
    memset(g_cache, 0, sizeof g_cache);
}

void peer_name(const ProxyAddress &addr, char *name, size_t size)
{
    name[0] = '\0';
    PeerKey key;
    if (!g_enabled || !key_of(addr, key))
        return;
    take_answers();
    if (from_cache(key, name, size))
        return;
    if (g_fd < 0 && (clock_mono() - g_started_at < kNameRestartDelay || !start_helper()))
        return;
    // Busy with an earlier look-up that went unanswered: the name service is
    // slow or stuck, and this peer does not wait for it.
    if (g_pending)
        return;
    if (send(g_fd, &key, sizeof key, MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(sizeof key)) {
        helper_ended();
        return;
    }
    g_pending = true;
    // A relative wait: the look-up's time is real time, whatever the clocks
    // that the server's rules read say.
    struct pollfd answer = {g_fd, POLLIN, 0};
    if (poll(&answer, 1, g_wait_ms) > 0) {
        take_answers();
        from_cache(key, name, size);
    }
}

void peer_names_after_fork()
{
    if (g_fd >= 0)
        close(g_fd);
    g_fd = -1;
    g_enabled = false;
}
