// SPDX-License-Identifier: Apache-2.0
// The ring of messages in flight: added in publishing order, retired in that
// order once acknowledged.
#include "inflight.h"

void inflight_init(inflight &q, size_t capacity)
{
    q.ring.assign(capacity, inflight_entry{});
    q.head = 0;
    q.count = 0;
    q.next_seq = 1;
    // Message ids index this table directly, so it has a slot for each 16-bit id, and -1 marks an
    // id with nothing in flight.
    q.slot_of_mid.assign(kMidCount, -1);
}

uint64_t inflight_add(inflight &q, uint32_t file, uint32_t generation, uint64_t end, int mid)
{
    if (inflight_full(q) || mid < 0 || static_cast<size_t>(mid) >= kMidCount)
        return 0;
    // The first free slot follows the newest entry and wraps around: with capacity 4, head 3 and
    // count 2, it is slot 1.
    size_t slot = (q.head + q.count) % q.ring.size();
    q.ring[slot] = inflight_entry{q.next_seq, file, generation, end, mid, false};
    q.slot_of_mid[mid] = static_cast<int32_t>(slot);
    q.count++;
    return q.next_seq++;
}

bool inflight_extend(inflight &q, uint64_t seq, uint64_t end)
{
    if (q.count == 0)
        return false;
    uint64_t oldest = q.ring[q.head].seq;
    // Sequence numbers in the ring are consecutive, so the distance from the oldest is also the
    // distance from head.
    if (seq < oldest || seq >= oldest + q.count)
        return false;
    inflight_entry &e = q.ring[(q.head + (seq - oldest)) % q.ring.size()];
    if (e.end < end)
        e.end = end;
    return true;
}
