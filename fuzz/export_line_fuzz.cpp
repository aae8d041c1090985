// SPDX-License-Identifier: Apache-2.0
// The export's reading of a location or an event line.
//
// Input: one byte of options (bit 0: an event line), then the line; it ends
// at the first carriage return or newline, which the reader never hands over.
//
// Checks, on every line taken (not left out as unparsed): the pieces lie in
// the line, in order, joined by single commas, each of its documented form;
// the verdict agrees with a date check by the C library and a range check on
// the text; the coordinate values and the 180 flag agree with the text; and
// a line whose stamp is known to be of the usual form reads the same when the
// reader is told so.
#include "fuzz_entry.h"
#include "fuzz_support.h"
#include "track_line.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr const char *kTarget = "export_line";

bool digit(char c) { return c >= '0' && c <= '9'; }

std::string str(text_span t) { return std::string(t.p, t.n); }

// -?(0|[1-9][0-9]*)(.[0-9]+)? of at most kMaxNumber characters.
bool decimal_form(const std::string &s)
{
    size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
    size_t w = i;
    while (w < s.size() && digit(s[w]))
        w++;
    if (w == i || (s[i] == '0' && w - i > 1))
        return false;
    if (w < s.size()) {
        if (s[w] != '.' || w + 1 == s.size())
            return false;
        for (size_t k = w + 1; k < s.size(); k++)
            if (!digit(s[k]))
                return false;
    }
    return s.size() <= kMaxNumber;
}

// 0|[1-9][0-9]* of at most ten digits.
bool unsigned_form(const std::string &s)
{
    if (s.empty() || s.size() > 10 || (s[0] == '0' && s.size() > 1))
        return false;
    for (char c : s)
        if (!digit(c))
            return false;
    return true;
}

// Six groups of digits, at least four in the first and two in the others, at
// most nine in each, separated by - - T : : and closed by Z.
bool stamp_form(const std::string &s)
{
    static const char after[6] = {'-', '-', 'T', ':', ':', 'Z'};
    size_t i = 0;
    for (int g = 0; g < 6; g++) {
        size_t from = i;
        while (i < s.size() && digit(s[i]))
            i++;
        if (i - from < (g == 0 ? 4u : 2u) || i - from > 9 || i >= s.size() || s[i] != after[g])
            return false;
        i++;
    }
    return i == s.size();
}

// A stamp of exactly yyyy-mm-ddThh:mm:ssZ naming a real second of the years
// 2000 to 2099, told by timegm and gmtime.
bool real_date(const std::string &s)
{
    if (s.size() != kStampLength)
        return false;
    struct tm tm = {};
    if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
               &tm.tm_sec) != 6)
        return false;
    int year = tm.tm_year, month = tm.tm_mon, day = tm.tm_mday, hour = tm.tm_hour, minute = tm.tm_min,
        second = tm.tm_sec;
    if (year < 2000 || year > 2099)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    time_t t = timegm(&tm);
    struct tm back;
    gmtime_r(&t, &back);
    return back.tm_year + 1900 == year && back.tm_mon + 1 == month && back.tm_mday == day && back.tm_hour == hour &&
           back.tm_min == minute && back.tm_sec == second;
}

// Within -limit..limit, told from the text alone.
bool within(const std::string &s, unsigned limit)
{
    size_t i = s[0] == '-' ? 1 : 0;
    size_t point = s.find('.');
    std::string whole = s.substr(i, point == std::string::npos ? std::string::npos : point - i);
    bool fraction = point != std::string::npos && s.find_first_not_of('0', point + 1) != std::string::npos;
    if (whole.size() > 3)
        return false;
    unsigned w = static_cast<unsigned>(atoi(whole.c_str()));
    return w < limit || (w == limit && !fraction);
}

void check_value(text_span t)
{
    std::string s = str(t);
    double want = strtod(s.c_str(), nullptr);
    double got = decimal_value(t);
    FUZZ_CHECK(kTarget, std::fabs(got - want) <= 1e-9 * std::fmax(1.0, std::fabs(want)),
               "a coordinate's value differs from the C library's reading");
}

// The verdict of a line whose stamp and coordinates were taken.
void check_head(line_check v, const std::string &stamp, text_span lat, text_span lon, bool lon_180)
{
    FUZZ_CHECK(kTarget, stamp_form(stamp), "a stamp taken that is not of the stamp form");
    FUZZ_CHECK(kTarget, decimal_form(str(lat)) && decimal_form(str(lon)), "a coordinate taken that is not a number");
    bool date = real_date(stamp);
    bool position = within(str(lat), 90) && within(str(lon), 180);
    line_check want = !date ? line_check::bad_date : !position ? line_check::bad_position : line_check::ok;
    FUZZ_CHECK(kTarget, v == want, "a line's verdict differs from the date and range checks");
    check_value(lat);
    check_value(lon);
    std::string l = str(lon);
    bool is_180 = l[0] != '-' && l.substr(0, 3) == "180" && within(l, 180) && l.size() >= 3 &&
                  (l.size() == 3 || l[3] == '.');
    FUZZ_CHECK(kTarget, lon_180 == is_180, "the 180 flag differs from the longitude's text");
}

bool usual_stamp(const std::string &line)
{
    return line.size() > kStampLength && stamp_form(line.substr(0, kStampLength)) && line[4] == '-' &&
           line[kStampLength] == ',';
}

void fix_line(const std::string &line, const char *text)
{
    track_fix fix;
    line_check v = parse_fix(text, line.size(), false, fix);
    if (usual_stamp(line)) {
        track_fix known;
        line_check k = parse_fix(text, line.size(), true, known);
        FUZZ_CHECK(kTarget, k == v && (v == line_check::unparsed || (known.lat.p == fix.lat.p && known.lat.n == fix.lat.n)),
                   "a known stamp form read differently");
    }
    if (v == line_check::unparsed)
        return;
    FUZZ_CHECK(kTarget, fix.stamp == text && fix.line.p == text && fix.line.n == line.size(),
               "a fix that does not begin at its line");
    std::string stamp(text, static_cast<size_t>(fix.lat.p - 1 - text));
    std::string joined = stamp + "," + str(fix.lat) + "," + str(fix.lon);
    for (const text_span &f : fix.field) {
        FUZZ_CHECK(kTarget, unsigned_form(str(f)), "a raw field taken that is not a whole number");
        joined += ',';
        joined += str(f);
    }
    FUZZ_CHECK(kTarget, joined == line, "a fix's pieces do not make up its line");
    check_head(v, stamp, fix.lat, fix.lon, fix.lon_180);

    // The named fields: known exactly when every raw field is a byte, and
    // then read from them as the record lays them out.
    fix_meaning m = fix_fields(fix);
    unsigned long raw[kFixFields];
    bool bytes = true;
    for (int i = 0; i < kFixFields; i++) {
        raw[i] = strtoul(str(fix.field[i]).c_str(), nullptr, 10);
        bytes &= fix.field[i].n <= 3 && raw[i] <= 255;
    }
    FUZZ_CHECK(kTarget, m.known == bytes, "named fields known for raw fields that are no bytes, or the reverse");
    if (m.known) {
        unsigned long word = raw[2] << 8 | raw[3];
        FUZZ_CHECK(kTarget,
                   m.speed_kmh == raw[0] && m.satellites == (raw[1] & 15) && m.course_deg == (word & 1023) &&
                       m.has_course == ((word & 1023) < 360) && m.gps_fix == ((word >> 12) & 1) &&
                       m.dgps == ((word >> 13) & 1),
                   "named fields that differ from the raw fields' bits");
    }
}

void event_line(const std::string &line, const char *text)
{
    track_event ev;
    line_check v = parse_event(text, line.size(), false, ev);
    if (usual_stamp(line)) {
        track_event known;
        FUZZ_CHECK(kTarget, parse_event(text, line.size(), true, known) == v, "a known stamp form read differently");
    }
    if (v == line_check::unparsed)
        return;
    FUZZ_CHECK(kTarget, ev.stamp == text, "an event that does not begin at its line");
    std::string stamp(text, static_cast<size_t>(ev.lat.p - 1 - text));
    FUZZ_CHECK(kTarget, unsigned_form(str(ev.field)), "an event's field taken that is not a whole number");
    FUZZ_CHECK(kTarget, ev.kind.n > 0, "an event without its kind");
    std::string joined = stamp + "," + str(ev.lat) + "," + str(ev.lon) + "," + str(ev.field) + "," + str(ev.kind);
    FUZZ_CHECK(kTarget, joined == line, "an event's pieces do not make up its line");
    check_head(v, stamp, ev.lat, ev.lon, ev.lon_180);
}

}  // namespace

int fuzz_export_line(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    bool event = (data[0] & 1) != 0;
    std::string line(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t eol = line.find_first_of("\r\n");
    if (eol != std::string::npos)
        line.resize(eol);
    // The reader's buffer holds the line and its end, and no byte more.
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\n');
    if (event)
        event_line(line, buf.data());
    else
        fix_line(line, buf.data());
    return 0;
}
