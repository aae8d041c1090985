// SPDX-License-Identifier: Apache-2.0
// The lines of a location file and an event file, taken apart and checked
// for tracker_export: stamp, coordinates and raw fields, as the server
// writes them.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of a stamp in the files' own form, 2024-05-06T07:08:09Z.
constexpr size_t kStampLength = 20;
// A coordinate or raw field longer than this is no number the server wrote.
constexpr size_t kMaxNumber = 24;
// A location line holds four raw fields after its coordinates.
constexpr int kFixFields = 4;

// A piece of the line, not zero-terminated.
struct text_span {
    const char *p = nullptr;
    size_t n = 0;
};

// A location line: stamp,latitude,longitude,field1,field2,field3,field4.
// The numbers are kept as written: -?(0|[1-9][0-9]*)(.[0-9]+)? for the
// coordinates and 0|[1-9][0-9]* for the fields, which are at once valid
// JSON, XML and CSV numbers.
struct track_fix {
    text_span line;               // the whole line, without its end
    const char *stamp = nullptr;  // kStampLength bytes
    int64_t time = 0;             // Unix time of the stamp
    text_span lat, lon;
    bool lon_180 = false;  // the longitude is 180 exactly
    text_span field[kFixFields];
    bool new_segment = false;  // more than kSegmentGap away from the fix before
};

// An event line: stamp,latitude,longitude,field,kind, where kind is the rest
// of the line (speeding, tracker removed, unknown).
struct track_event {
    const char *stamp = nullptr;
    int64_t time = 0;
    text_span lat, lon;
    bool lon_180 = false;
    text_span field;
    text_span kind;
};

// What the raw fields of a location line mean: field1 is the speed in km/h,
// field2 holds the number of satellites in its low four bits, field3 and
// field4 are the course/status word, high byte first: the course in degrees
// in bits 0 to 9, bit 12 set for a GPS fix (clear: the last known position
// repeated), bit 13 set for a differential fix.
struct fix_meaning {
    bool known = false;  // every raw field is a byte, as the server writes them
    bool has_course = false;  // the course is 0 to 359
    unsigned speed_kmh = 0, course_deg = 0, satellites = 0;
    bool gps_fix = false, dgps = false;
};

// Why a line is left out.
enum class line_check {
    ok,
    unparsed,     // not of the file's line form
    bad_date,     // a stamp of the form, but no date: month 13, February 30, hour 24, a year the server cannot write
    bad_position, // latitude outside -90..90 or longitude outside -180..180
};

/* track_line.cpp */

// Takes text[0, len), a line without its line end, apart into fix or event.
// text[len] must be readable and hold the line end (any byte that is no
// digit and none of "-.,T:Z" does): the fields are read up to the first byte
// that cannot continue them. When form_known, the first 19 bytes are already
// known to be a stamp of the files' own form, digits where they belong. The
// stamp's time is not read: the scan has it.
line_check parse_fix(const char *text, size_t len, bool form_known, track_fix &fix);
line_check parse_event(const char *text, size_t len, bool form_known, track_event &event);

// The meaning of the raw fields of a fix that parse_fix took.
fix_meaning fix_fields(const track_fix &fix);

// The value of a coordinate that parse_fix or parse_event took.
double decimal_value(text_span number);

// Writes the stamp of Unix time t into out[0, kStampLength).
void format_stamp(int64_t t, char *out);
