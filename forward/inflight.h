// SPDX-License-Identifier: Apache-2.0
// Messages published and not yet acknowledged, oldest first, and the line end
// each one settles in its device file once it and all before it are
// acknowledged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

constexpr size_t kMidCount = 65536;  // MQTT message ids are 16 bits

struct inflight_entry {
    uint64_t seq = 0;      // 1, 2, 3... in publishing order
    uint32_t file = 0;     // index in the device table
    uint32_t generation = 0;
    uint64_t end = 0;      // offset just past the line end of the message's line
    int mid = 0;
    bool acked = false;
};

struct inflight {
    std::vector<inflight_entry> ring;  // capacity fixed at set-up
    size_t head = 0;                   // oldest entry
    size_t count = 0;                  // entries in use, from head on
    uint64_t next_seq = 1;
    std::vector<int32_t> slot_of_mid;  // ring slot per message id, -1 when none
};

void inflight_init(inflight &q, size_t capacity);
inline bool inflight_full(const inflight &q) { return q.count == q.ring.size(); }
inline size_t inflight_room(const inflight &q) { return q.ring.size() - q.count; }

// Records a message just published. Returns its sequence number, or 0 when
// the ring is full (the caller checks room first).
uint64_t inflight_add(inflight &q, uint32_t file, uint32_t generation, uint64_t end, int mid);

// Marks the message acknowledged. Then every acknowledged entry at the old end
// of the ring is retired: settle(entry) is called for each, oldest first, so
// a file's offset only ever moves past lines whose messages, and those of all
// earlier lines, are acknowledged. Returns the number retired; an id not in
// flight (a resend of a line published again, say) retires nothing.
template <typename Settle> size_t inflight_ack(inflight &q, int mid, Settle settle)
{
    if (mid < 0 || static_cast<size_t>(mid) >= kMidCount || q.slot_of_mid[mid] < 0)
        return 0;
    q.ring[q.slot_of_mid[mid]].acked = true;
    q.slot_of_mid[mid] = -1;
    size_t retired = 0;
    while (q.count > 0 && q.ring[q.head].acked) {
        settle(q.ring[q.head]);
        q.head = (q.head + 1) % q.ring.size();
        q.count--;
        retired++;
    }
    return retired;
}

// Moves the end of the entry seq further, when it is still in flight: a line
// skipped after it then settles together with it. Returns false when seq is no
// longer in flight (it and everything before it have settled).
bool inflight_extend(inflight &q, uint64_t seq, uint64_t end);
