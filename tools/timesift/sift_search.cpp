// SPDX-License-Identifier: Apache-2.0
// The search for where a scan may begin, by binary search over byte offsets,
// and the range rule's set-up and its report of stamps out of order.
#include "sift_search.h"

#include <cstdio>

read_status read_date_forwards(sift_reader &r, uint64_t offset, uint64_t limit, probe_result &out)
{
    out = probe_result{};
    reader_seek(r, offset);
    // The probe's line begins after the first line end past the offset.
    sift_line cut;
    read_status skipped = finish_long(r, cut, nullptr);
    if (skipped != read_status::line)
        return skipped;
    if (cut.stop >= limit)
        return read_status::end;
    for (;;) {
        sift_line line;
        read_status st = next_line(r, line, limit);
        if (st != read_status::line)
            return st;
        st = pass_line(r, line);
        if (st != read_status::line)
            return st;
        if (line.time != 0) {
            out.found = true;
            out.time = line.time;
            out.next = line.stop + 1;
            return read_status::line;
        }
    }
}

// Invariant: every line ending before low holds a time not after target, so
// the scan may begin at low. A probe past mid that meets a stamped line not
// after target moves low just past that line: the stamps do not decrease, so
// the lines in front of it are not after target either. Any other probe
// (a later line, or none before high) only narrows the range from above.
read_status binary_seek(sift_reader &r, uint64_t low, uint64_t high, uint64_t target, uint64_t &result)
{
    while (low < high && high - low > 1) {
        uint64_t mid = low + (high - low) / 2;
        probe_result probe;
        read_status st = read_date_forwards(r, mid, high, probe);
        if (st == read_status::error)
            return st;
        if (probe.found && static_cast<uint64_t>(probe.time) <= target)
            low = probe.next;
        else
            high = mid;
    }
    result = low;
    return read_status::line;
}

// The file's first stamped line is looked at before the search. Stamps that
// do not decrease may still begin with dates before 1970, which compare as
// later than any start; when the first stamped line is later than start the
// scan begins in front of it. Otherwise no such dates come before the lines
// that the search meets, and the binary search may skip what it passes. A
// start above the largest signed time leaves that argument without footing,
// so the whole file is scanned then.
read_status find_start(sift_reader &r, uint64_t start, uint64_t &result)
{
    result = 0;
    if (!r.file->seekable || start > static_cast<uint64_t>(INT64_MAX))
        return read_status::line;
    reader_seek(r, 0);
    uint64_t low = 0;
    for (;;) {
        sift_line line;
        read_status st = next_line(r, line);
        if (st == read_status::end) {
            result = low;
            return read_status::line;
        }
        if (st == read_status::error)
            return st;
        if (static_cast<uint64_t>(line.time) > start) {
            result = low;
            return read_status::line;
        }
        st = pass_line(r, line);
        if (st == read_status::error)
            return st;
        if (st == read_status::end) {
            result = low;
            return read_status::line;
        }
        low = line.stop + 1;
        if (line.time != 0)
            break;
    }
    return binary_seek(r, low, r.file->size, start, result);
}

read_status range_begin(sift_range &range, sift_reader &r, uint64_t start, uint64_t end, bool linear,
                        uint64_t &from)
{
    range.start = start;
    range.last = end != 0 ? end : UINT64_MAX;
    range.linear = linear;
    range.disordered = false;
    range.previous = 0;
    from = 0;
    read_status st = read_status::line;
    if (!linear)
        st = find_start(r, start, from);
    range.may_miss = !linear && (from > 0 || end != 0);
    return st;
}

// A scan of the whole file without an end sees every line whatever their
// order, so the disorder costs nothing then and goes unreported.
void range_disorder(sift_range &range)
{
    if (range.disordered)
        return;
    range.disordered = true;
    if (range.may_miss)
        fprintf(stderr, "%s: %s: stamps out of order, lines may be missed; --linear (-l) reads the whole file\n",
                range.program, range.file);
}
