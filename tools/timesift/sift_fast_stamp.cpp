// SPDX-License-Identifier: Apache-2.0
// The quick reading of stamps in the device files' own form, and the hourly
// cache of to_time behind it. The inline test of a stamp is in
// sift_fast_stamp.h.
#include "sift_fast_stamp.h"

#include "sift_stamp.h"

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Within one hour, minute m and second s lie m * 60 + s seconds after the
// hour's start. The cache trusts that only when the hour's last second
// converts to 3599 seconds after its first; otherwise each stamp of the hour
// goes to to_time. Minutes and seconds out of 0..59 (a leap second, say)
// always go to to_time.
int64_t cached_time(date_cache &cache, const int (&f)[kStampFields])
{
    if (f[4] < 0 || f[4] > 59 || f[5] < 0 || f[5] > 59)
        return to_time(f);
    if (!cache.valid || cache.year != f[0] || cache.month != f[1] || cache.day != f[2] ||
        cache.hour != f[3]) {
        int first[kStampFields] = {f[0], f[1], f[2], f[3], 0, 0};
        int last[kStampFields] = {f[0], f[1], f[2], f[3], 59, 59};
        int64_t start = to_time(first);
        cache.valid = true;
        cache.forget_fixed();
        cache.linear = to_time(last) == start + 3599;
        cache.year = f[0];
        cache.month = f[1];
        cache.day = f[2];
        cache.hour = f[3];
        cache.hour_start = start;
    }
    if (!cache.linear)
        return to_time(f);
    return cache.hour_start + f[4] * 60 + f[5];
}

}  // namespace

int64_t parse_date_cached(date_cache &cache, const char *text, size_t len)
{
    int f[kStampFields];
    if (!scan_stamp(text, len, f))
        return 0;
    return cached_time(cache, f);
}

bool parse_date_fixed_slow(date_cache &cache, const char *p, int64_t &time)
{
    if (p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' || p[16] != ':' || is_digit(p[19]))
        return false;
    static constexpr int kDigitAt[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (int i : kDigitAt)
        if (!is_digit(p[i]))
            return false;
    auto two = [p](int i) { return (p[i] - '0') * 10 + (p[i + 1] - '0'); };
    int f[kStampFields] = {two(0) * 100 + two(2), two(5), two(8), two(11), two(14), two(17)};
    time = cached_time(cache, f);
    if (f[4] > 59 || f[5] > 59)
        return true;  // cached_time went to to_time without taking the hour
    if (cache.linear)
        cache.note_fixed(p);
    return true;
}

void date_cache::note_fixed(const char *stamp)
{
    // Bytes 13 to 19; byte 19 is to lie outside its bounds.
    static constexpr char kClockLow[7] = {':', '0', '0', ':', '0', '0', '0'};
    static constexpr char kClockHigh[7] = {':', '5', '9', ':', '5', '9', '9'};
    memcpy(fixed_year, stamp, 4);
    memcpy(fixed_low, stamp + 4, 9);
    memcpy(fixed_high, stamp + 4, 9);
    memcpy(fixed_low + 9, kClockLow, 7);
    memcpy(fixed_high + 9, kClockHigh, 7);
}

void date_cache::forget_fixed()
{
    memset(fixed_low, 0, sizeof fixed_low);
    memset(fixed_high, 0, sizeof fixed_high);
    fixed_low[0] = 1;
}
