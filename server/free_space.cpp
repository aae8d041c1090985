// SPDX-License-Identifier: Apache-2.0
// The free-space warning: one look at the working directory's file system at
// most once a minute for the whole server, made by a connection that has
// just written, and one line on each change.
#include "free_space.h"

#include "server_metrics.h"
#include "util.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <sys/mman.h>
#include <sys/statvfs.h>

namespace {

struct FreeSpaceState {
    std::atomic<int64_t> next_look;  // monotonic seconds; 0 before the first look
    std::atomic<int> below;          // 1 after a look found less than the minimum
};

FreeSpaceState g_local{};
FreeSpaceState *g_state = &g_local;

}  // namespace

void free_space_init()
{
    void *p = mmap(nullptr, sizeof(FreeSpaceState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED)
        g_state = new (p) FreeSpaceState{};
}

bool free_space_low() { return g_state->below.load(std::memory_order_relaxed) != 0; }

bool free_space_line(uint64_t free_mb, long min_mb, bool was_below, bool &below, char *out, size_t size)
{
    below = free_mb < static_cast<uint64_t>(min_mb);
    if (below == was_below)
        return false;
    if (below)
        snprintf(out, size, "free space low: %llu MB free for the device files, below TRACKER_MIN_FREE_MB=%ld\n",
                 static_cast<unsigned long long>(free_mb), min_mb);
    else
        snprintf(out, size, "free space back: %llu MB free for the device files, TRACKER_MIN_FREE_MB=%ld\n",
                 static_cast<unsigned long long>(free_mb), min_mb);
    return true;
}

void free_space_written(int64_t now)
{
    long min_mb = settings().min_free_mb;
    if (min_mb == 0)
        return;
    int64_t due = g_state->next_look.load(std::memory_order_relaxed);
    if (now < due)
        return;
    // Of the connections that find the look due, one makes it.
    if (!g_state->next_look.compare_exchange_strong(due, now + kFreeSpaceInterval))
        return;
    struct statvfs vfs;
    if (statvfs(".", &vfs) != 0)
        return;
    uint64_t free_mb = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize / (1024 * 1024);
    bool below = false;
    char line[160];
    // The exchange makes the change said once, even by two connections
    // that looked one after the other.
    bool was = g_state->below.load() != 0;
    if (!free_space_line(free_mb, min_mb, was, below, line, sizeof line))
        return;
    int expected = was ? 1 : 0;
    if (g_state->below.compare_exchange_strong(expected, below ? 1 : 0)) {
        fputs(line, stderr);
        counts_changed();
    }
}
