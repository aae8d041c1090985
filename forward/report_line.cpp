// SPDX-License-Identifier: Apache-2.0
// Checks a stored location or event line field by field and builds its JSON
// message; every byte copied into the message has passed those checks.
#include "report_line.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kFieldDigitsMax = 3;  // "%02u" of a byte: two or three digits
constexpr int kYearDigitsMax = 5;   // "20%02u": 2000 to 20255
constexpr int kNumberDigitsMax = 10;
constexpr size_t kLocationRawFields = 4;
constexpr size_t kEventRawFields = 1;
// The course/status word of a location line, bytes 16 and 17 (raw fields 3
// and 4): the course in degrees in its low ten bits.
constexpr uint64_t kByteMax = 255;
constexpr uint64_t kCourseMask = 0x3ff;
constexpr uint64_t kCourseMax = 359;

const char *const kEventTexts[] = {"speeding", "tracker removed", "unknown"};

// A span of the line: where a field starts and how long it is.
struct span {
    const char *at = nullptr;
    size_t len = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 to max_digits decimal digits at s[*i], moving *i past them.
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

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d)
{
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int64_t y, int64_t m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// A JSON number as the server prints it with "%f" or "%u": digits without a
// leading zero, then optionally a point and digits. A coordinate (fraction)
// may begin with '-': south and west, which lines stored before the server
// signed them never carry.
bool take_number(const char *s, size_t len, size_t *i, bool fraction, span &out)
{
    size_t sign = fraction && *i < len && s[*i] == '-' ? 1 : 0;
    *i += sign;
    size_t start = *i;
    while (*i < len && is_digit(s[*i]))
        (*i)++;
    size_t int_digits = *i - start;
    if (int_digits == 0 || int_digits > kNumberDigitsMax || (int_digits > 1 && s[start] == '0'))
        return false;
    if (fraction && *i < len && s[*i] == '.') {
        size_t point = ++(*i);
        while (*i < len && is_digit(s[*i]))
            (*i)++;
        if (*i == point || *i - point > kNumberDigitsMax)
            return false;
    }
    if (!fraction && int_digits == kNumberDigitsMax && memcmp(s + start, "4294967295", kNumberDigitsMax) > 0)
        return false;
    out.at = s + start - sign;
    out.len = *i - start + sign;
    return true;
}

// The value of a field that take_number took without a fraction.
uint64_t number_value(span n)
{
    uint64_t v = 0;
    for (size_t k = 0; k < n.len; k++)
        v = v * 10 + static_cast<uint64_t>(n.at[k] - '0');
    return v;
}

} // namespace

bool report_stamp_time(const char *s, size_t len, int64_t &out)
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
    // A second of 60 is a leap second as a GPS receiver reports it; it
    // counts as the first second of the next minute, as timegm reads it.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    out = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    return true;
}

size_t report_to_json(report_kind kind, const char *imei, const char *line, size_t len, char *out,
                      size_t out_size)
{
    if (len == 0 || len > kReportLineMax)
        return 0;
    const char *comma = static_cast<const char *>(memchr(line, ',', len));
    int64_t tst = 0;
    if (comma == nullptr || !report_stamp_time(line, static_cast<size_t>(comma - line), tst))
        return 0;

    size_t i = static_cast<size_t>(comma - line) + 1;
    span lat, lon, raw[kLocationRawFields];
    size_t raw_count = kind == report_kind::location ? kLocationRawFields : kEventRawFields;
    if (!take_number(line, len, &i, true, lat) || !expect(line, len, &i, ',') ||
        !take_number(line, len, &i, true, lon))
        return 0;
    for (size_t f = 0; f < raw_count; f++)
        if (!expect(line, len, &i, ',') || !take_number(line, len, &i, false, raw[f]))
            return 0;

    const char *event = nullptr;
    if (kind == report_kind::event) {
        if (!expect(line, len, &i, ','))
            return 0;
        for (const char *text : kEventTexts)
            if (len - i == strlen(text) && memcmp(line + i, text, len - i) == 0)
                event = text;
        if (event == nullptr)
            return 0;
        i = len;
    }
    if (i != len)
        return 0;

    // The line holds only digits, letters of the stamp and event text, '-',
    // ':', '.', ',' and blanks by now, so it goes into the JSON string as it
    // is, with nothing to escape.
    int n = snprintf(out, out_size, "{\"_type\":\"location\",\"tid\":\"%s\",\"lat\":%.*s,\"lon\":%.*s,\"tst\":%lld",
                     imei + kImeiChars - 2, static_cast<int>(lat.len), lat.at, static_cast<int>(lon.len), lon.at,
                     static_cast<long long>(tst));
    if (event != nullptr && n > 0 && static_cast<size_t>(n) < out_size)
        n += snprintf(out + n, out_size - n, ",\"event\":\"%s\"", event);
    // Speed (byte 15, the first raw field of both lines) and course (the
    // location line's course/status word) under the names location apps
    // read. A course past 359, or a word whose fields are no bytes, is none.
    if (n > 0 && static_cast<size_t>(n) < out_size)
        n += snprintf(out + n, out_size - n, ",\"vel\":%.*s", static_cast<int>(raw[0].len), raw[0].at);
    if (kind == report_kind::location && number_value(raw[2]) <= kByteMax && number_value(raw[3]) <= kByteMax) {
        uint64_t course = ((number_value(raw[2]) << 8) | number_value(raw[3])) & kCourseMask;
        if (course <= kCourseMax && n > 0 && static_cast<size_t>(n) < out_size)
            n += snprintf(out + n, out_size - n, ",\"cog\":%llu", static_cast<unsigned long long>(course));
    }
    for (size_t f = 0; f < raw_count && n > 0 && static_cast<size_t>(n) < out_size; f++)
        n += snprintf(out + n, out_size - n, "%s%.*s", f == 0 ? ",\"raw\":[" : ",", static_cast<int>(raw[f].len),
                      raw[f].at);
    if (n > 0 && static_cast<size_t>(n) < out_size)
        n += snprintf(out + n, out_size - n, "],\"line\":\"%.*s\"}", static_cast<int>(len), line);
    if (n <= 0 || static_cast<size_t>(n) >= out_size)
        return 0;
    return static_cast<size_t>(n);
}

bool device_file_name(const char *name, char *imei, report_kind &kind)
{
    for (size_t i = 0; i < kImeiChars; i++) {
        char c = name[i];
        if (!(is_digit(c) || (c >= 'A' && c <= 'F')))
            return false;
    }
    const char *suffix = name + kImeiChars;
    if (strcmp(suffix, ".gps.txt") == 0)
        kind = report_kind::location;
    else if (strcmp(suffix, ".event.txt") == 0)
        kind = report_kind::event;
    else
        return false;
    memcpy(imei, name, kImeiChars);
    imei[kImeiChars] = '\0';
    return true;
}
