// SPDX-License-Identifier: Apache-2.0
// One deadline per tracker, kept in a binary min-heap over fixed arrays, so
// the earliest is found at once among tens of thousands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SimTimers {
    std::vector<uint32_t> heap;  // tracker indices, earliest deadline first
    std::vector<uint32_t> pos;   // index into heap per tracker, kSimNoTimer when unset
    std::vector<int64_t> at;     // deadline per tracker
    size_t len = 0;
};
constexpr uint32_t kSimNoTimer = UINT32_MAX;

// Sized once for n trackers; nothing grows afterwards.
void sim_timers_init(SimTimers &t, size_t n);
void sim_timers_set(SimTimers &t, uint32_t id, int64_t at);
void sim_timers_clear(SimTimers &t, uint32_t id);
// The earliest deadline, or INT64_MAX when none is set.
int64_t sim_timers_next(const SimTimers &t);
// Takes the earliest timer if it is due at now: true and its id, else false.
bool sim_timers_pop_due(SimTimers &t, int64_t now, uint32_t *id);
