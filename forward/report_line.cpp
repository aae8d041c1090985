// SPDX-License-Identifier: Apache-2.0
// A stored location or event line as a JSON message. The line is taken apart
// by the device files' own reading; on top of that a message is sent only for
// a line that names a real time and whose every piece is what the server
// prints, so every byte copied into the message has been checked.
#include "report_line.h"

#include <cstdio>
#include <cstring>

namespace {

// "%f" prints six decimals; more than this is no coordinate the server wrote.
constexpr size_t kFractionDigitsMax = 10;
// "%u" of the server's raw fields: at most 2^32 - 1.
constexpr char kRawMax[] = "4294967295";

bool fraction_fits(text_span number)
{
    const char *point = static_cast<const char *>(memchr(number.p, '.', number.n));
    return point == nullptr || static_cast<size_t>(number.p + number.n - point - 1) <= kFractionDigitsMax;
}

bool raw_fits(text_span field)
{
    constexpr size_t kDigits = sizeof kRawMax - 1;
    return field.n < kDigits || (field.n == kDigits && memcmp(field.p, kRawMax, kDigits) <= 0);
}

// The pieces of either kind of line, as report_to_json uses them.
struct pieces {
    const char *stamp = nullptr;
    text_span lat, lon;
    text_span raw[kFixFields];
    size_t raw_count = 0;
    text_span event;  // the event line's text
};

bool take_apart(report_kind kind, const char *line, size_t len, pieces &out)
{
    // The reading wants the byte after the line readable, and a line that
    // is not ended there by a byte that cannot continue a field.
    char text[kReportLineMax + 1];
    memcpy(text, line, len);
    text[len] = '\n';
    if (kind == report_kind::location) {
        location_parts l;
        if (parse_location_line(text, len, false, l) == line_check::unparsed)
            return false;
        out = {l.stamp, l.lat, l.lon, {l.field[0], l.field[1], l.field[2], l.field[3]}, kFixFields, {}};
    } else {
        event_parts l;
        if (parse_event_line(text, len, false, l) == line_check::unparsed || !is_event_text(l.kind.p, l.kind.n))
            return false;
        out = {l.stamp, l.lat, l.lon, {l.field}, 1, l.kind};
    }
    // Back from the copy to the caller's line.
    auto back = [&](text_span &s) { s.p = line + (s.p - text); };
    out.stamp = line + (out.stamp - text);
    back(out.lat);
    back(out.lon);
    for (size_t f = 0; f < out.raw_count; f++)
        back(out.raw[f]);
    if (out.event.p != nullptr)
        back(out.event);
    if (!fraction_fits(out.lat) || !fraction_fits(out.lon))
        return false;
    for (size_t f = 0; f < out.raw_count; f++)
        if (!raw_fits(out.raw[f]))
            return false;
    return true;
}

} // namespace

size_t report_to_json(report_kind kind, const char *imei, const char *line, size_t len, char *out,
                      size_t out_size)
{
    if (len == 0 || len > kReportLineMax)
        return 0;
    pieces p;
    int64_t tst = 0;
    if (!take_apart(kind, line, len, p) || !stamp_time(p.stamp, static_cast<size_t>(p.lat.p - 1 - p.stamp), tst))
        return 0;

    // The line holds only digits, letters of the stamp and event text, '-',
    // ':', '.', ',' and blanks by now, so it goes into the JSON string as it
    // is, with nothing to escape.
    int n = snprintf(out, out_size, "{\"_type\":\"location\",\"tid\":\"%s\",\"lat\":%.*s,\"lon\":%.*s,\"tst\":%lld",
                     imei + kImeiChars - 2, static_cast<int>(p.lat.n), p.lat.p, static_cast<int>(p.lon.n), p.lon.p,
                     static_cast<long long>(tst));
    if (p.event.p != nullptr && n > 0 && static_cast<size_t>(n) < out_size)
        n += snprintf(out + n, out_size - n, ",\"event\":\"%.*s\"", static_cast<int>(p.event.n), p.event.p);
    // Speed (byte 15, the first raw field of both lines) and course (the
    // location line's course/status word) under the names location apps
    // read. A course past 359, or a word whose fields are no bytes, is none.
    if (n > 0 && static_cast<size_t>(n) < out_size)
        n += snprintf(out + n, out_size - n, ",\"vel\":%.*s", static_cast<int>(p.raw[0].n), p.raw[0].p);
    unsigned word = 0;
    if (kind == report_kind::location && course_status_word(p.raw[2], p.raw[3], word) &&
        (word & kCourseMask) <= kCourseMax && n > 0 && static_cast<size_t>(n) < out_size)
        n += snprintf(out + n, out_size - n, ",\"cog\":%u", word & kCourseMask);
    for (size_t f = 0; f < p.raw_count && n > 0 && static_cast<size_t>(n) < out_size; f++)
        n += snprintf(out + n, out_size - n, "%s%.*s", f == 0 ? ",\"raw\":[" : ",", static_cast<int>(p.raw[f].n),
                      p.raw[f].p);
    if (n > 0 && static_cast<size_t>(n) < out_size)
        n += snprintf(out + n, out_size - n, "],\"line\":\"%.*s\"}", static_cast<int>(len), line);
    if (n <= 0 || static_cast<size_t>(n) >= out_size)
        return 0;
    return static_cast<size_t>(n);
}

bool device_file_name(const char *name, char *imei, report_kind &kind)
{
    device_file_kind of;
    if (!device_file_of(name, imei, of) || (of != device_file_kind::location && of != device_file_kind::event))
        return false;
    kind = of == device_file_kind::location ? report_kind::location : report_kind::event;
    return true;
}
