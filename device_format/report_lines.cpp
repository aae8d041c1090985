// SPDX-License-Identifier: Apache-2.0
// Location and event lines: the server's writing of them, and the one
// reading of them that the tools and the forwarder share.
#include "report_lines.h"

#include <cstdio>
#include <cstring>

namespace {

const char *const kEventTexts[] = {"speeding", "tracker removed", "unknown"};
constexpr uint8_t kAlarmSpeeding = 0x00;
constexpr uint8_t kAlarmRemoved = 0x02;
constexpr unsigned kByteMax = 255;

bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

int two(const char *p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}

// The usual stamp, yyyy-mm-ddThh:mm:ssZ and a comma, in [p, e).
bool exact_stamp(const char *p, const char *e, bool form_known)
{
    if (e - p < static_cast<ptrdiff_t>(kStampLength) + 1 || p[19] != 'Z' || p[20] != ',')
        return false;
    if (form_known)
        return true;
    static constexpr int kDigitAt[14] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    bool digits = true;
    for (int i : kDigitAt)
        digits &= is_digit(p[i]);
    return digits & (p[4] == '-') & (p[7] == '-') & (p[10] == 'T') & (p[13] == ':') & (p[16] == ':');
}

// The server writes "20%02u-%02u-%02uT%02u:%02u:%02uZ" with the tracker's
// bytes: every field has at least two digits, more when a byte was above 99.
// Reads such a stamp and the comma after it from p. Returns the bytes read,
// or 0 when the text is not of that form. exact tells whether every field
// has its two (the year its four) digits.
size_t scan_stamp_form(const char *p, const char *e, bool form_known, bool &exact)
{
    exact = exact_stamp(p, e, form_known);
    if (exact)
        return kStampLength + 1;
    static constexpr char kAfter[6] = {'-', '-', 'T', ':', ':', 'Z'};
    static constexpr int kWidth[6] = {4, 2, 2, 2, 2, 2};
    const char *q = p;
    for (int i = 0; i < 6; i++) {
        const char *digits = q;
        while (is_digit(*q))
            q++;
        if (q - digits < kWidth[i] || q - digits > 9 || *q != kAfter[i])
            return 0;
        q++;
    }
    if (q >= e || *q != ',')
        return 0;
    return static_cast<size_t>(q + 1 - p);
}

// A date the tracker can have meant, in an exact stamp: the server puts "20"
// in front of the year byte, so the years are 2000 to 2099. Leap seconds do
// not occur in its reports.
bool possible_date(const char *s)
{
    if (s[0] != '2' || s[1] != '0')
        return false;
    int year = 2000 + two(s + 2), month = two(s + 5), day = two(s + 8);
    if (month < 1 || month > 12 || day < 1)
        return false;
    return day <= days_in_month(year, month) && two(s + 11) <= 23 && two(s + 14) <= 59 && two(s + 17) <= 59;
}

// After a field: a comma, or the end of the line for the last one.
bool field_end(const char *q, const char *e, bool last)
{
    return last ? q == e : q < e && *q == ',';
}

// A coordinate as far as the range check needs it: its whole degrees (up to
// nine digits, enough to tell any coordinate from one out of range) and
// whether anything follows them.
struct degrees {
    bool negative;
    uint32_t whole;
    bool fraction;  // a digit other than 0 after the point
};

// Reads -?(0|[1-9][0-9]*)(.[0-9]+)? at p into span and deg, and moves p
// past it and its comma. Returns false when the text is not of that form
// or longer than kMaxNumber.
[[gnu::always_inline]] inline bool scan_decimal(const char *&p, const char *e, bool last, text_span &span,
                                                degrees &deg)
{
    constexpr ptrdiff_t kMaxWhole = 9;
    const char *q = p;
    deg.negative = *q == '-';
    q += deg.negative;
    const char *digits = q;
    uint32_t whole = 0;
    for (; is_digit(*q) && q - digits < kMaxWhole; q++)
        whole = whole * 10 + static_cast<uint32_t>(*q - '0');
    if (q == digits || is_digit(*q) || (*digits == '0' && q - digits > 1))
        return false;
    unsigned nonzero = 0;
    if (*q == '.') {
        const char *f = ++q;
        for (; is_digit(*q); q++)
            nonzero |= static_cast<unsigned>(*q - '0');
        if (q == f)
            return false;
    }
    if (static_cast<size_t>(q - p) > kMaxNumber || !field_end(q, e, last))
        return false;
    deg.whole = whole;
    deg.fraction = nonzero != 0;
    span = {p, static_cast<size_t>(q - p)};
    p = q + 1;
    return true;
}

// Reads 0|[1-9][0-9]* of at most ten digits at p, as scan_decimal does.
[[gnu::always_inline]] inline bool scan_unsigned(const char *&p, const char *e, bool last, text_span &span)
{
    const char *q = p;
    while (is_digit(*q))
        q++;
    size_t n = static_cast<size_t>(q - p);
    if (n == 0 || n > 10 || (*p == '0' && n > 1) || !field_end(q, e, last))
        return false;
    span = {p, n};
    p = q + 1;
    return true;
}

// Within -limit..limit.
bool within(const degrees &d, uint32_t limit)
{
    return d.whole < limit || (d.whole == limit && !d.fraction);
}

// The stamp and both coordinates, common to both lines.
[[gnu::always_inline]] inline line_check scan_head(const char *&p, const char *e, bool form_known,
                                                   const char *&stamp, text_span &lat, text_span &lon,
                                                   bool &lon_180, line_check &checked)
{
    bool exact = false;
    size_t n = scan_stamp_form(p, e, form_known, exact);
    if (n == 0)
        return line_check::unparsed;
    stamp = p;
    bool date_ok = exact && possible_date(p);
    p += n;
    degrees lat_deg, lon_deg;
    if (!scan_decimal(p, e, false, lat, lat_deg) || !scan_decimal(p, e, false, lon, lon_deg))
        return line_check::unparsed;
    lon_180 = !lon_deg.negative && lon_deg.whole == 180 && !lon_deg.fraction;
    // What is left out once the rest of the line has parsed.
    checked = !date_ok                                        ? line_check::bad_date
              : !within(lat_deg, 90) || !within(lon_deg, 180) ? line_check::bad_position
                                                              : line_check::ok;
    return line_check::ok;
}

// The value of a raw field of at most three digits; false for a longer one or
// one above 255.
bool byte_value(text_span field, unsigned &v)
{
    if (field.n > 3)
        return false;
    v = 0;
    for (size_t k = 0; k < field.n; k++)
        v = v * 10 + static_cast<unsigned>(field.p[k] - '0');
    return v <= kByteMax;
}

}  // namespace

size_t write_location_line(char *out, size_t size, const uint8_t *s, double lat, double lon,
                           const unsigned (&raw)[kFixFields])
{
    int n = snprintf(out, size, "20%02u-%02u-%02uT%02u:%02u:%02uZ,%f,%f,%u,%u,%u,%u\n", s[0], s[1], s[2], s[3], s[4],
                     s[5], lat, lon, raw[0], raw[1], raw[2], raw[3]);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t write_event_line(char *out, size_t size, const uint8_t *s, double lat, double lon,
                        unsigned raw, const char *event)
{
    int n = snprintf(out, size, "20%02u-%02u-%02uT%02u:%02u:%02uZ,%f,%f,%u,%s\n", s[0], s[1], s[2], s[3], s[4], s[5],
                     lat, lon, raw, event);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

const char *event_text(uint8_t alarm)
{
    return alarm == kAlarmSpeeding ? kEventTexts[0] : alarm == kAlarmRemoved ? kEventTexts[1] : kEventTexts[2];
}

bool is_event_text(const char *text, size_t len)
{
    for (const char *known : kEventTexts)
        if (len == strlen(known) && memcmp(text, known, len) == 0)
            return true;
    return false;
}

line_check parse_location_line(const char *text, size_t len, bool form_known, location_parts &line)
{
    line.line = {text, len};
    const char *p = text;
    const char *e = text + len;
    line_check checked;
    if (scan_head(p, e, form_known, line.stamp, line.lat, line.lon, line.lon_180, checked) != line_check::ok)
        return line_check::unparsed;
    for (int i = 0; i < kFixFields; i++)
        if (!scan_unsigned(p, e, i == kFixFields - 1, line.field[i]))
            return line_check::unparsed;
    return checked;
}

line_check parse_event_line(const char *text, size_t len, bool form_known, event_parts &line)
{
    const char *p = text;
    const char *e = text + len;
    line_check checked;
    if (scan_head(p, e, form_known, line.stamp, line.lat, line.lon, line.lon_180, checked) != line_check::ok)
        return line_check::unparsed;
    if (!scan_unsigned(p, e, false, line.field) || p >= e)
        return line_check::unparsed;
    line.kind = {p, static_cast<size_t>(e - p)};
    return checked;
}

double decimal_value(text_span number)
{
    static constexpr double kPow10[kMaxNumber + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,
                                                      1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17,
                                                      1e18, 1e19, 1e20, 1e21, 1e22, 1e23, 1e24};
    const char *p = number.p, *e = number.p + number.n;
    bool negative = p < e && *p == '-';
    p += negative;
    double whole = 0, fraction = 0;
    for (; p < e && *p != '.'; p++)
        whole = whole * 10 + (*p - '0');
    int places = 0;
    for (p += p < e; p < e; p++, places++)
        fraction = fraction * 10 + (*p - '0');
    double value = whole + fraction / kPow10[places];
    return negative ? -value : value;
}

bool course_status_word(text_span high, text_span low, unsigned &word)
{
    unsigned h = 0, l = 0;
    if (!byte_value(high, h) || !byte_value(low, l))
        return false;
    word = (h << 8) | l;
    return true;
}

fix_meaning fix_fields(const location_parts &line)
{
    fix_meaning m;
    unsigned v[kFixFields];
    for (int i = 0; i < kFixFields; i++)
        if (!byte_value(line.field[i], v[i]))
            return m;
    unsigned word = (v[2] << 8) | v[3];
    m.known = true;
    m.speed_kmh = v[0];
    m.satellites = v[1] & kSatelliteMask;
    m.course_deg = word & kCourseMask;
    m.has_course = m.course_deg <= kCourseMax;
    m.gps_fix = (word & kFixBit) != 0;
    m.dgps = (word & kDgpsBit) != 0;
    return m;
}
