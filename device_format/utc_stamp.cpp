// SPDX-License-Identifier: Apache-2.0
// Dates by day counts from 1970-01-01, in eras of 400 years, so that no year
// needs a table and no time needs the C library's time zone machinery.
#include "utc_stamp.h"

#include <climits>
#include <cstdio>

namespace {

constexpr int64_t kDaySeconds = 86400;
// Days from 0000-03-01 to 1970-01-01, and in an era of 400 years.
constexpr int64_t kEpochDays = 719468;
constexpr int64_t kEraDays = 146097;
constexpr int kYearDigitsMax = 5;   // "20%02u" of a byte: 2000 to 20255
constexpr int kFieldDigitsMax = 3;  // "%02u" of a byte: two or three digits

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Reads 1 to max_digits decimal digits at s[*i], moving *i past them; false
// when there are none or more than max_digits.
bool read_digits(const char *s, size_t len, size_t *i, int max_digits, int64_t &out)
{
    size_t start = *i;
    int64_t v = 0;
    while (*i < len && is_digit(s[*i]) && *i - start < static_cast<size_t>(max_digits))
        v = v * 10 + (s[(*i)++] - '0');
    if (*i == start || (*i < len && is_digit(s[*i])))
        return false;
    out = v;
    return true;
}

bool expect(const char *s, size_t len, size_t *i, char c)
{
    if (*i >= len || s[*i] != c)
        return false;
    (*i)++;
    return true;
}

}  // namespace

bool leap_year(int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int64_t year, int month)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return kDays[month - 1] + (month == 2 && leap_year(year));
}

int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * kEraDays + doe - kEpochDays;
}

bool utc_from_time(int64_t t, utc_fields &f)
{
    // Days rounded down, without the subtraction that overflows near INT64_MIN.
    int64_t days = t / kDaySeconds - (t % kDaySeconds < 0 ? 1 : 0);
    int64_t secs = t - days * kDaySeconds;
    int64_t z = days + kEpochDays;
    int64_t era = (z >= 0 ? z : z - (kEraDays - 1)) / kEraDays;
    int64_t doe = z - era * kEraDays;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    if (year - 1900 < INT_MIN || year - 1900 > INT_MAX)
        return false;
    f.year = year;
    f.month = static_cast<int>(month);
    f.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    f.hour = static_cast<int>(secs / 3600);
    f.minute = static_cast<int>(secs / 60 % 60);
    f.second = static_cast<int>(secs % 60);
    return true;
}

size_t write_stamp(const utc_fields &f, char *out, size_t size)
{
    int n = snprintf(out, size, "%lld-%02d-%02dT%02d:%02d:%02dZ", static_cast<long long>(f.year), f.month, f.day,
                     f.hour, f.minute, f.second);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

bool stamp_time(const char *s, size_t len, int64_t &out)
{
    size_t i = 0;
    int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!read_digits(s, len, &i, kYearDigitsMax, year) || i < 4 || !expect(s, len, &i, '-') ||
        !read_digits(s, len, &i, kFieldDigitsMax, month) || !expect(s, len, &i, '-') ||
        !read_digits(s, len, &i, kFieldDigitsMax, day) || !expect(s, len, &i, 'T') ||
        !read_digits(s, len, &i, kFieldDigitsMax, hour) || !expect(s, len, &i, ':') ||
        !read_digits(s, len, &i, kFieldDigitsMax, minute) || !expect(s, len, &i, ':') ||
        !read_digits(s, len, &i, kFieldDigitsMax, second) || !expect(s, len, &i, 'Z') || i != len)
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<int>(month)) || hour > 23 ||
        minute > 59 || second > 60)
        return false;
    out = days_from_civil(year, month, day) * kDaySeconds + hour * 3600 + minute * 60 + second;
    return true;
}
