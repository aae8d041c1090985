// Reading times: the stamps at the front of the lines and the range given
// on the command line.
#include "time_sift.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kStampFields = 6;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// One "%d" conversion from [p, e): white space, an optional sign, at least
// one digit. As in the C library, a value beyond the range of long saturates
// and is then cut to int, keeping its low 32 bits; that keeps the tool's
// reading of odd stamps the same as a scanf-based reader's. Returns false,
// leaving p alone, when no number stands there.
bool scan_int(const char *&p, const char *e, int &value)
{
    constexpr uint64_t kOver = uint64_t{1} << 63;  // |LONG_MIN|
    const char *q = p;
    while (q < e && is_space(*q))
        q++;
    bool negative = false;
    if (q < e && (*q == '+' || *q == '-')) {
        negative = *q == '-';
        q++;
    }
    if (q >= e || !is_digit(*q))
        return false;
    uint64_t magnitude = 0;  // saturates at kOver + 1
    for (; q < e && is_digit(*q); q++) {
        unsigned d = static_cast<unsigned>(*q - '0');
        if (magnitude > kOver / 10)
            magnitude = kOver + 1;
        else
            magnitude = magnitude * 10 + d;
        if (magnitude > kOver)
            magnitude = kOver + 1;
    }
    int64_t as_long;
    if (negative)
        as_long = magnitude >= kOver ? INT64_MIN : -static_cast<int64_t>(magnitude);
    else
        as_long = magnitude >= kOver ? INT64_MAX : static_cast<int64_t>(magnitude);
    value = static_cast<int>(as_long);  // modulo 2^32
    p = q;
    return true;
}

// Reads year, month, day, hour, minute and second with "%d-%d-%dT%d:%d:%dZ".
// Returns true when all six were read.
bool scan_stamp(const char *text, size_t len, int (&f)[kStampFields])
{
    static constexpr char kSeparators[kStampFields - 1] = {'-', '-', 'T', ':', ':'};
    const char *p = text;
    const char *e = text + len;
    for (int i = 0; i < kStampFields; i++) {
        if (i > 0) {
            if (p >= e || *p != kSeparators[i - 1])
                return false;
            p++;
        }
        if (!scan_int(p, e, f[i]))
            return false;
    }
    return true;
}

// mktime of the fields as local time with daylight saving time not in effect.
// Year and month are shifted with wrap-around, so no input overflows.
int64_t to_time(const int (&f)[kStampFields])
{
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    tm.tm_year = static_cast<int>(static_cast<int64_t>(f[0]) - 1900);
    tm.tm_mon = static_cast<int>(static_cast<int64_t>(f[1]) - 1);
    tm.tm_mday = f[2];
    tm.tm_hour = f[3];
    tm.tm_min = f[4];
    tm.tm_sec = f[5];
    tm.tm_isdst = 0;
    return static_cast<int64_t>(mktime(&tm));
}

}  // namespace

int64_t parse_date(const char *text, size_t len)
{
    int f[kStampFields];
    if (!scan_stamp(text, len, f))
        return 0;
    return to_time(f);
}

int64_t parse_date(const char *text)
{
    return parse_date(text, strlen(text));
}

// Within one hour of local time whose zone offset does not change, minute m
// and second s lie m * 60 + s seconds after the hour's start. The hour is
// taken as such only when its last second converts to 3599 seconds after its
// first: zones change their offset at most once in an hour, so an hour holding
// a change fails that test and its stamps go to mktime one by one. Minutes and
// seconds out of 0..59 (a leap second, say) also go to mktime.
static int64_t cached_time(date_cache &cache, const int (&f)[kStampFields])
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
        return true;  // cached_time went to mktime without taking the hour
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

uint64_t read_time_arg(const char *what, const char *arg)
{
    char *rest = nullptr;
    errno = 0;
    unsigned long long value = strtoull(arg, &rest, 0);
    if (rest != arg && *rest == '\0')
        return value;
    int f[kStampFields];
    if (scan_stamp(arg, strlen(arg), f))
        return static_cast<uint64_t>(to_time(f));
    fprintf(stderr, "timesift: %s \"%s\" is neither a number nor a time stamp, read as %llu\n", what,
            arg, value);
    return value;
}
