// SPDX-License-Identifier: Apache-2.0
// The search for where a scan may begin, by binary search over byte offsets,
// and the range rule that a scan applies line by line.
#pragma once

#include "sift_reader.h"

#include <cstdint>

// Time of the first line with a readable stamp that begins after offset (past
// the first line end at or after it), skipping lines without one. found is
// false when no such line ends before the end of the file or begins after
// limit; such a probe counts as later than any time.
struct probe_result {
    bool found = false;
    int64_t time = 0;
    uint64_t next = 0;  // offset just past the line's end
};
read_status read_date_forwards(sift_reader &r, uint64_t offset, uint64_t limit, probe_result &out);

// Given that every line ending before low has a time not after target and low
// is just past a line end (or 0), narrows [low, high) down and returns the
// last such offset found. Times are compared unsigned.
read_status binary_seek(sift_reader &r, uint64_t low, uint64_t high, uint64_t target, uint64_t &result);

// Offset where the printing scan may begin for start, such that it prints what
// a scan of the whole file would, for files whose stamps do not decrease.
read_status find_start(sift_reader &r, uint64_t start, uint64_t &result);

// The lines a scan selects: stamped after start and not after last, times
// compared unsigned. Without linear the scan begins where find_start puts it
// and ends at the first line later than last, which is right only while the
// stamps do not decrease. A file is not always so: trackers send reports
// they held back, with their old time, after a reconnect. So the scan watches
// the order and says once when a stamp is earlier than the one before it,
// where that can have cost lines. With linear the whole file is read.
struct sift_range {
    const char *program = "";  // and file name begin the message on disorder
    const char *file = "";
    uint64_t start = 0;
    uint64_t last = UINT64_MAX;  // UINT64_MAX: no end
    bool linear = false;
    bool may_miss = false;  // the scan skipped a part of the file, or may stop early
    bool disordered = false;  // a stamp earlier than the one before it was met
    uint64_t previous = 0;  // time of the last stamped line met, 0 before one
};

enum class range_verdict { skip, take, stop };

// Sets up range for a scan: from start exclusive to end inclusive (end 0: no
// end), linear or not. Returns the offset the scan begins at, found with r
// unless linear.
read_status range_begin(sift_range &range, sift_reader &r, uint64_t start, uint64_t end, bool linear,
                        uint64_t &from);

// Reports the first stamp earlier than the one before it, where it matters.
void range_disorder(sift_range &range);

// What the scan does with a line of time t (0 for none): takes it, skips it,
// or stops before it.
inline range_verdict range_step(sift_range &range, uint64_t t)
{
    if (t < range.previous) [[unlikely]] {
        if (t == 0)
            return range_verdict::skip;  // no stamp: neither taken nor in the order
        range_disorder(range);
    }
    range.previous = t;
    if (t > range.last)
        return range.linear ? range_verdict::skip : range_verdict::stop;
    return t > range.start ? range_verdict::take : range_verdict::skip;
}
