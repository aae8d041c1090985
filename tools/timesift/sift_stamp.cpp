// SPDX-License-Identifier: Apache-2.0
// Reading times: the stamps at the front of the lines and the range given
// on the command line.
#include "sift_stamp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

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

}  // namespace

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

// timegm of the fields: the files' stamps end in Z, so they are UTC whatever
// the process's time zone, and timesift agrees with tracker_export on every
// machine. Fields out of range are normalised as mktime would in UTC. Year
// and month are shifted with wrap-around, so no input overflows.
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
    return static_cast<int64_t>(timegm(&tm));
}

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

bool read_time_arg(const char *program, const char *what, const char *arg, uint64_t &value)
{
    char *rest = nullptr;
    errno = 0;
    unsigned long long number = strtoull(arg, &rest, 0);
    bool whole = rest != arg && *rest == '\0';
    int f[kStampFields];
    if (!whole && scan_stamp(arg, strlen(arg), f)) {
        value = static_cast<uint64_t>(to_time(f));
        return true;
    }
    // strtoull takes "-5" as 2^64 - 5 and a number beyond 64 bits as the
    // largest one; neither is the time that was meant.
    const char *p = arg;
    while (is_space(*p))
        p++;
    if (rest != arg && *p == '-') {
        fprintf(stderr, "%s: %s \"%s\" refused: negative\n", program, what, arg);
        return false;
    }
    if (rest != arg && errno == ERANGE) {
        fprintf(stderr, "%s: %s \"%s\" refused: out of range\n", program, what, arg);
        return false;
    }
    value = number;
    if (!whole)
        fprintf(stderr, "%s: %s \"%s\" is neither a number nor a time stamp, read as %llu\n", program, what,
                arg, number);
    return true;
}
