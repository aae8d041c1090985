// SPDX-License-Identifier: Apache-2.0
// The deadline heap.
#include "sim_timers.h"

// Keeps deadlines in an indexed binary min-heap, so a timer can be moved or removed by id without
// a search. The sifts write heap and pos together through one helper; a slot change that skipped
// pos would make a later set or clear touch the wrong entry. Init must size the arrays first, and
// ids must be below n, as nothing here checks them.
static void place(SimTimers &t, size_t i, uint32_t id)
{
    t.heap[i] = id;
    t.pos[id] = static_cast<uint32_t>(i);
}

static void sift_up(SimTimers &t, size_t i)
{
    uint32_t id = t.heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (t.at[t.heap[parent]] <= t.at[id])
            break;
        place(t, i, t.heap[parent]);
        i = parent;
    }
    place(t, i, id);
}

static void sift_down(SimTimers &t, size_t i)
{
    uint32_t id = t.heap[i];
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= t.len)
            break;
        if (child + 1 < t.len && t.at[t.heap[child + 1]] < t.at[t.heap[child]])
            child++;
        if (t.at[t.heap[child]] >= t.at[id])
            break;
        place(t, i, t.heap[child]);
        i = child;
    }
    place(t, i, id);
}

void sim_timers_init(SimTimers &t, size_t n)
{
    t.heap.assign(n, 0);
    t.pos.assign(n, kSimNoTimer);
    t.at.assign(n, 0);
    t.len = 0;
}

void sim_timers_set(SimTimers &t, uint32_t id, int64_t at)
{
    if (t.pos[id] == kSimNoTimer) {
        t.at[id] = at;
        place(t, t.len++, id);
        sift_up(t, t.len - 1);
        return;
    }
    int64_t old = t.at[id];
    t.at[id] = at;
    if (at < old)
        sift_up(t, t.pos[id]);
    else
        sift_down(t, t.pos[id]);
}

void sim_timers_clear(SimTimers &t, uint32_t id)
{
    uint32_t i = t.pos[id];
    if (i == kSimNoTimer)
        return;
    t.pos[id] = kSimNoTimer;
    t.len--;
    if (i == t.len)
        return;
    // The last entry fills the hole. Coming from another branch, it may be earlier than the hole's
    // parent or later than its children, and at most one of the two sifts moves it.
    uint32_t last = t.heap[t.len];
    place(t, i, last);
    sift_up(t, i);
    sift_down(t, t.pos[last]);
}

int64_t sim_timers_next(const SimTimers &t) { return t.len == 0 ? INT64_MAX : t.at[t.heap[0]]; }

bool sim_timers_pop_due(SimTimers &t, int64_t now, uint32_t *id)
{
    if (t.len == 0 || t.at[t.heap[0]] > now)
        return false;
    *id = t.heap[0];
    // The id is read first, since clearing refills slot 0.
    sim_timers_clear(t, *id);
    return true;
}
