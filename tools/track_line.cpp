// SPDX-License-Identifier: Apache-2.0
// Taking location and event lines apart: the form of each field, the date
// of the stamp and the range of the coordinates.
#include "track_line.h"

namespace {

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

bool leap(int y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// A date the tracker can have meant: the server puts "20" in front of the
// year byte, so the years are 2000 to 2099. Leap seconds do not occur in
// its reports.
bool possible_date(const char *s)
{
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (s[0] != '2' || s[1] != '0')
        return false;
    int year = 2000 + two(s + 2), month = two(s + 5), day = two(s + 8);
    if (month < 1 || month > 12 || day < 1)
        return false;
    int days = kDays[month - 1] + (month == 2 && leap(year));
    return day <= days && two(s + 11) <= 23 && two(s + 14) <= 59 && two(s + 17) <= 59;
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
    checked = !date_ok                                                   ? line_check::bad_date
              : !within(lat_deg, 90) || !within(lon_deg, 180) ? line_check::bad_position
                                                                         : line_check::ok;
    return line_check::ok;
}

}  // namespace

line_check parse_fix(const char *text, size_t len, bool form_known, track_fix &fix)
{
    fix.line = {text, len};
    const char *p = text;
    const char *e = text + len;
    line_check checked;
    if (scan_head(p, e, form_known, fix.stamp, fix.lat, fix.lon, fix.lon_180, checked) != line_check::ok)
        return line_check::unparsed;
    for (int i = 0; i < kFixFields; i++)
        if (!scan_unsigned(p, e, i == kFixFields - 1, fix.field[i]))
            return line_check::unparsed;
    return checked;
}

line_check parse_event(const char *text, size_t len, bool form_known, track_event &event)
{
    const char *p = text;
    const char *e = text + len;
    line_check checked;
    if (scan_head(p, e, form_known, event.stamp, event.lat, event.lon, event.lon_180, checked) != line_check::ok)
        return line_check::unparsed;
    if (!scan_unsigned(p, e, false, event.field) || p >= e)
        return line_check::unparsed;
    event.kind = {p, static_cast<size_t>(e - p)};
    return checked;
}

fix_meaning fix_fields(const track_fix &fix)
{
    constexpr unsigned kByteMax = 255;
    constexpr unsigned kCourseMask = 0x3ff, kCourseMax = 359;
    constexpr unsigned kSatelliteMask = 0x0f;
    constexpr unsigned kFixBit = 1u << 12, kDgpsBit = 1u << 13;
    fix_meaning m;
    unsigned v[kFixFields];
    for (int i = 0; i < kFixFields; i++) {
        // Three digits at most, or the field is no byte.
        if (fix.field[i].n > 3)
            return m;
        v[i] = 0;
        for (size_t k = 0; k < fix.field[i].n; k++)
            v[i] = v[i] * 10 + static_cast<unsigned>(fix.field[i].p[k] - '0');
        if (v[i] > kByteMax)
            return m;
    }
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

// The date of a day count since 1970-01-01 in the proleptic Gregorian
// calendar, by eras of 400 years.
void format_stamp(int64_t t, char *out)
{
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t secs = t - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    auto put = [&out](int at, int64_t v, int width) {
        for (int i = width - 1; i >= 0; i--, v /= 10)
            out[at + i] = static_cast<char>('0' + v % 10);
    };
    put(0, year % 10000, 4);
    out[4] = '-';
    put(5, month, 2);
    out[7] = '-';
    put(8, day, 2);
    out[10] = 'T';
    put(11, secs / 3600, 2);
    out[13] = ':';
    put(14, secs / 60 % 60, 2);
    out[16] = ':';
    put(17, secs % 60, 2);
    out[19] = 'Z';
}
