// SPDX-License-Identifier: Apache-2.0
// timesift's quick reading of stamps in the device files' own form: an
// hourly cache of to_time, and a test of a stamp against the hour read last
// (SSE2 where the compiler has it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Repeated conversions of stamps from the same hour. A conversion by the C
// library costs from tens of nanoseconds to microseconds, and a scan of a
// large file would spend most of its time there.
struct date_cache {
    bool valid = false;   // the fields below describe an hour
    bool linear = false;  // that hour has one zone offset throughout
    int year = 0, month = 0, day = 0, hour = 0;
    int64_t hour_start = 0;  // to_time of minute 0, second 0 of that hour
    // When the hour has one offset throughout and came from a stamp of the
    // files' own form, the stamps of that form from the hour whose minute and
    // second are at most 59 are those whose bytes 0 to 3 are fixed_year and
    // whose bytes 4 to 18 lie between fixed_low and fixed_high, byte by byte
    // (the hour's text up to byte 12, then ':', 0 to 5, 0 to 9, ':', 0 to 5,
    // 0 to 9), while byte 19 does not (it is no digit). Otherwise
    // fixed_low[0] is above fixed_high[0], so that no byte lies between them.
    char fixed_year[4] = {};
    alignas(16) unsigned char fixed_low[16] = {1};
    alignas(16) unsigned char fixed_high[16] = {};

    void note_fixed(const char *stamp);
    void forget_fixed();
};

// parse_date through the cache; gives exactly what parse_date gives.
int64_t parse_date_cached(date_cache &cache, const char *text, size_t len);

// When p[0, 20) holds a stamp of the device files' own form,
// dddd-dd-ddTdd:dd:dd not followed by a digit, sets time as parse_date would
// and returns true; otherwise returns false. p[19] must be readable: a line
// end does for a line of the stamp alone. The general pattern's white space,
// signs and number lengths are not needed for that form. This one checks
// every byte and notes the stamp's hour for in_fixed_hour.
bool parse_date_fixed_slow(date_cache &cache, const char *p, int64_t &time);

// True when p[0, 20) holds a stamp of the files' own form from the hour that
// cache notes for them, with a minute and a second of at most 59: then its
// time is hour_start + fixed_clock(p). The scan meets one such stamp per line
// of a large file, so the test is a handful of operations: bytes 0 to 3 are
// compared as a whole, and bytes 4 to 19 with their bounds 16 at once where
// the processor can.
inline bool in_fixed_hour(const date_cache &cache, const char *p)
{
    bool year = memcmp(p, cache.fixed_year, sizeof cache.fixed_year) == 0;
    // Bit i set when byte 4 + i lies between its bounds: all but byte 19.
    constexpr unsigned kExpected = 0x7fff;
#if defined(__SSE2__)
    // A byte lies between its bounds when raising it to the lower one and
    // lowering it to the upper one leave the same value.
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 4));
    __m128i low = _mm_load_si128(reinterpret_cast<const __m128i *>(cache.fixed_low));
    __m128i high = _mm_load_si128(reinterpret_cast<const __m128i *>(cache.fixed_high));
    unsigned between =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, low), _mm_min_epu8(v, high))));
#else
    unsigned between = 0;
    for (int i = 0; i < 16; i++) {
        unsigned char b = static_cast<unsigned char>(p[4 + i]);
        between |= static_cast<unsigned>(cache.fixed_low[i] <= b && b <= cache.fixed_high[i]) << i;
    }
#endif
    return year & (between == kExpected);
}

// Seconds past the hour of a stamp for which in_fixed_hour holds.
inline int fixed_clock(const char *p)
{
    auto two = [p](int i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
    return two(14) * 60 + two(17);
}

// The same as parse_date_fixed_slow, quicker for a stamp of the hour before.
// Minutes and seconds past 59 are left to the slow way, which hands them to
// to_time.
inline bool parse_date_fixed(date_cache &cache, const char *p, int64_t &time)
{
    if (!in_fixed_hour(cache, p))
        return parse_date_fixed_slow(cache, p, time);
    time = cache.hour_start + fixed_clock(p);
    return true;
}
