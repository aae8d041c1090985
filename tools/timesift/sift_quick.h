// SPDX-License-Identifier: Apache-2.0
// The scans' quick way through lines of the usual shape: line ends found 64
// bytes at a time and stamps read against the hour read last, with SSE2
// where the compiler has it.
#pragma once

#include "sift_fast_stamp.h"
#include "sift_search.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Line ends are looked for 64 bytes at a time: bit i of the result is set
// when block[i] may be a carriage return or newline. Taking the blocks in
// turn, wherever the lines begin, keeps the search from waiting on the end of
// the line before, which it would if each search began behind that end. The
// two line ends differ only in their low three bits, so one comparison finds
// the bytes 0x08 to 0x0f, which hold them and a few other control characters
// (tabs, say) that the caller passes over.
inline uint64_t line_end_mask(const char *block)
{
#if defined(__SSE2__)
    const __m128i low_bits = _mm_set1_epi8(0x07);
    const __m128i candidate = _mm_set1_epi8(0x0f);
    auto ends16 = [&](int i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, low_bits), candidate)));
        return static_cast<uint64_t>(m) << i;
    };
    return ends16(0) | ends16(16) | ends16(32) | ends16(48);
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; i++)
        mask |= static_cast<uint64_t>((block[i] | 0x07) == 0x0f) << i;
    return mask;
#endif
}

// True when every time of the hour that the cache notes for stamps of the
// files' own form lies in (start, last], compared unsigned as all times are
// (an hour that runs across time 0 then falls apart, and is not inside).
inline bool hour_inside(const date_cache &cache, uint64_t start, uint64_t last)
{
    uint64_t first = static_cast<uint64_t>(cache.hour_start);
    uint64_t final = static_cast<uint64_t>(cache.hour_start + 3599);
    return first <= final && first > start && final <= last;
}

// Two stamps of the hour that the cache notes are in the order of their
// bytes 14 to 18, minute and second: this reads bytes 11 to 18 as one number
// that orders so.
inline uint64_t clock_key(const char *p)
{
    uint64_t v;
    memcpy(&v, p + 11, sizeof v);
    return __builtin_bswap64(v);
}

// Seconds past the hour of the stamp whose clock_key is key.
inline int key_clock(uint64_t key)
{
    auto digit = [key](int byte) { return static_cast<int>((key >> (56 - 8 * byte)) & 0xff) - '0'; };
    return (digit(3) * 10 + digit(4)) * 60 + digit(6) * 10 + digit(7);
}

// Walks the lines of the usual shape from the reader's position and applies
// the range rule to each: the line begins right there with its stamp in the
// device files' form, and ends at a newline within the buffer with no
// carriage return before it. For each, visit(line, eol, verdict, time) is
// called with the line's first byte, its newline, what the range rule makes
// of it and, with kTimes, its time (else 0 for lines taken in the middle of
// a range); it returns false to end the walk. The walk also stops
// at the first line of another shape, and at the last line that does not end
// within a whole block, leaving it to next_line; the reader's position is
// then that line's start. Returns false when visit ended it.
//
// Most lines of a large file come from the hour of the line before, and in
// the middle of a range every time of that hour is inside it. Such a line is
// taken without its time being worked out, and its order is checked against
// the line before by their minute and second alone; range.previous is brought
// up to date only when the walk leaves that hour or ends.
template <bool kTimes, class Visit>
inline bool walk_quick_lines(sift_reader &r, sift_range &range, Visit &&visit)
{
    const char *buf = r.buf;
    const char *p = buf + r.pos;  // start of the line being looked at
    // Not a line of that shape, as right after a carriage return that ended
    // the line before: not worth starting on.
    if (*p < '0' || *p > '9')
        return true;
    date_cache &dates = r.dates;
    const char *e = buf + r.len;
    const char *block = p;     // the next block to search for line ends
    const char *ends_at = p;   // the block searched last
    uint64_t ends = 0;         // its line ends not yet taken, as bits
    // clock_key of the line before while that line is of the hour that dates
    // notes, else 0 (a key holds colons, so it is never 0).
    uint64_t key_before = 0;
    bool inside = hour_inside(dates, range.start, range.last);
    bool go_on = true;
    for (;;) {
        if (ends == 0) {
            if (e - block < 64)
                break;
            ends = line_end_mask(block);
            ends_at = block;
            block += 64;
            continue;
        }
        const char *eol = ends_at + __builtin_ctzll(ends);
        ends &= ends - 1;
        // A line shorter than the stamp needs no test of its own: one of the
        // stamp's first 19 bytes is then its line end, which in_fixed_hour and
        // parse_date_fixed turn down, and what they read past the bytes held
        // is the buffer's zero slack.
        if (*eol != '\n') [[unlikely]] {
            if (*eol == '\r')
                break;
            continue;  // another control character, inside the line
        }
        if (key_before != 0 && in_fixed_hour(dates, p)) {
            uint64_t key = clock_key(p);
            if (key < key_before) [[unlikely]]
                range_disorder(range);
            key_before = key;
            if (inside) {
                int64_t time = kTimes ? dates.hour_start + fixed_clock(p) : 0;
                if (!visit(p, eol, range_verdict::take, time)) {
                    go_on = false;
                    break;
                }
                p = eol + 1;
                continue;
            }
            int64_t time = dates.hour_start + fixed_clock(p);
            uint64_t t = static_cast<uint64_t>(time);
            range_verdict verdict;
            if (t > range.last)
                verdict = range.linear ? range_verdict::skip : range_verdict::stop;
            else
                verdict = t > range.start ? range_verdict::take : range_verdict::skip;
            if (!visit(p, eol, verdict, time)) {
                go_on = false;
                break;
            }
            p = eol + 1;
            continue;
        }
        if (key_before != 0)
            range.previous = static_cast<uint64_t>(dates.hour_start + key_clock(key_before));
        key_before = 0;
        int64_t time;
        if (!parse_date_fixed(dates, p, time))
            break;
        range_verdict verdict = range_step(range, static_cast<uint64_t>(time));
        inside = hour_inside(dates, range.start, range.last);
        if (in_fixed_hour(dates, p))
            key_before = clock_key(p);
        if (!visit(p, eol, verdict, time)) {
            go_on = false;
            break;
        }
        p = eol + 1;
    }
    if (key_before != 0)
        range.previous = static_cast<uint64_t>(dates.hour_start + key_clock(key_before));
    r.pos = static_cast<size_t>(p - buf);
    return go_on;
}
