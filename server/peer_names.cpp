// Peers' host names looked up by a thread beside the accept loop, with a
// cache of recent answers.
#include "peer_names.h"

#include "util.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The one request: the parent fills it while the slot is idle and marks it
// asked; the thread answers and marks it answered; the parent takes the
// answer (after its token on the answer descriptor) and marks it idle again.
enum SlotState { idle, asked, answered };

struct Request {
    std::atomic<int> state{idle};
    uint32_t addr = 0;
    bool found = false;
    char name[kNameMax] = {};
};

struct CacheEntry {
    bool used;
    bool found;
    uint32_t addr;
    int64_t expires;  // monotonic seconds
    char name[kNameMax];
};

Request g_request;
CacheEntry g_cache[kNameCacheSlots];  // the parent's thread alone reads and writes it
name_resolver g_resolve = nullptr;
int g_wait_ms = kNameWaitMs;
int g_ask_fd = -1;     // the parent adds 1 when it asks; the thread reads
int g_answer_fd = -1;  // the thread adds 1 when it answers; the parent reads
pthread_t g_thread;
bool g_running = false;
std::atomic<bool> g_stopping{false};

bool system_resolve(uint32_t addr, char *name, size_t size)
{
    struct sockaddr_in peer;
    memset(&peer, 0, sizeof peer);
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = addr;
    return getnameinfo(reinterpret_cast<struct sockaddr *>(&peer), sizeof peer, name, static_cast<socklen_t>(size),
                       nullptr, 0, NI_NAMEREQD) == 0;
}

void add_one(int fd)
{
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void *look_up_names(void *)
{
    for (;;) {
        uint64_t tokens;
        if (read(g_ask_fd, &tokens, sizeof tokens) < 0) {
            if (errno == EINTR)
                continue;
            return nullptr;
        }
        if (g_stopping.load())
            return nullptr;
        if (g_request.state.load(std::memory_order_acquire) != asked)
            continue;
        g_request.found = g_resolve(g_request.addr, g_request.name, sizeof g_request.name);
        if (!g_request.found)
            g_request.name[0] = '\0';
        g_request.name[sizeof g_request.name - 1] = '\0';
        g_request.state.store(answered, std::memory_order_release);
        add_one(g_answer_fd);
    }
}

CacheEntry &cache_slot(uint32_t addr) { return g_cache[(addr * 2654435761u) >> 24 & (kNameCacheSlots - 1)]; }

// Takes an answer that has arrived, in time or late, into the cache and
// frees the request slot. Reading the token first means the state seen
// after it is the thread's last word.
void take_answer()
{
    uint64_t tokens;
    if (read(g_answer_fd, &tokens, sizeof tokens) <= 0)
        return;
    if (g_request.state.load(std::memory_order_acquire) != answered)
        return;
    CacheEntry &e = cache_slot(g_request.addr);
    e.used = true;
    e.found = g_request.found;
    e.addr = g_request.addr;
    e.expires = clock_mono() + (e.found ? kNameTtl : kNoNameTtl);
    memcpy(e.name, g_request.name, sizeof e.name);
    g_request.state.store(idle, std::memory_order_release);
}

// True when the cache holds a fresh answer for addr; the name (empty for an
// address without one) then goes to name.
bool from_cache(uint32_t addr, char *name, size_t size)
{
    const CacheEntry &e = cache_slot(addr);
    if (!e.used || e.addr != addr || clock_mono() >= e.expires)
        return false;
    snprintf(name, size, "%s", e.found ? e.name : "");
    return true;
}

void close_fds()
{
    if (g_ask_fd >= 0)
        close(g_ask_fd);
    if (g_answer_fd >= 0)
        close(g_answer_fd);
    g_ask_fd = g_answer_fd = -1;
}

} // namespace

bool peer_names_start(name_resolver resolve, int wait_ms)
{
    if (g_running)
        return true;
    g_resolve = resolve != nullptr ? resolve : system_resolve;
    g_wait_ms = wait_ms;
    g_ask_fd = fd_move_high(eventfd(0, EFD_CLOEXEC));
    g_answer_fd = fd_move_high(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (g_ask_fd < 0 || g_answer_fd < 0) {
        close_fds();
        return false;
    }
    g_request.state.store(idle);
    g_stopping.store(false);
    // Every signal stays with the main thread, which waits for them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    int err = pthread_create(&g_thread, nullptr, look_up_names, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) {
        close_fds();
        return false;
    }
    g_running = true;
    return true;
}

void peer_names_stop()
{
    if (!g_running)
        return;
    g_stopping.store(true);
    add_one(g_ask_fd);
    pthread_join(g_thread, nullptr);
    g_running = false;
    close_fds();
    memset(g_cache, 0, sizeof g_cache);
}

void peer_name(uint32_t addr, char *name, size_t size)
{
    name[0] = '\0';
    if (!g_running)
        return;
    take_answer();
    if (from_cache(addr, name, size))
        return;
    // Busy with an earlier look-up that went unanswered: the name service is
    // slow or stuck, and this peer does not wait for it.
    if (g_request.state.load(std::memory_order_acquire) != idle)
        return;
    g_request.addr = addr;
    g_request.state.store(asked, std::memory_order_release);
    add_one(g_ask_fd);
    // A relative wait: the look-up's time is real time, whatever the clocks
    // that the server's rules read say.
    struct pollfd answer = {g_answer_fd, POLLIN, 0};
    if (poll(&answer, 1, g_wait_ms) > 0) {
        take_answer();
        from_cache(addr, name, size);
    }
}

void peer_names_after_fork()
{
    close_fds();
    g_running = false;
}
