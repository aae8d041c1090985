// SPDX-License-Identifier: Apache-2.0
// The lines of a device's location file and event file: written by the
// server from a tracker's report, taken apart again by the tools and the
// forwarder.
//
//   location: 2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76
//   event:    2024-05-06T07:08:09Z,44.444443,55.555557,60,speeding
//
// The stamp is the tracker's report time in UTC, the coordinates are signed
// degrees with six decimals (south and west negative; lines stored before the
// server signed them have none), then raw bytes of the report as unsigned
// decimals: four on a location line, one and the alarm's text on an event
// line. Each line ends in a newline.
#pragma once

#include "utc_stamp.h"

#include <cstddef>
#include <cstdint>

// The longest line the server can write is well under this (a location line
// with a five-digit year and three-digit fields is about 80 bytes).
constexpr size_t kReportLineMax = 128;
// A coordinate or raw field longer than this is no number the server wrote.
constexpr size_t kMaxNumber = 24;
// A location line holds four raw fields after its coordinates.
constexpr int kFixFields = 4;

// The location line's last two raw fields are the course/status word, high
// byte first.
constexpr unsigned kCourseMask = 0x3ff;    // the course in degrees, clockwise from north
constexpr unsigned kCourseMax = 359;       // past this the word holds no course
constexpr unsigned kFixBit = 1u << 12;     // set: a GPS fix; clear: the last position repeated
constexpr unsigned kDgpsBit = 1u << 13;    // set: a differential fix
constexpr unsigned kSatelliteMask = 0x0f;  // of the second raw field: satellites in view

/* ---- writing */

// Writes a location line, its newline included, into out[0, size). stamp is
// the report's first six bytes as the tracker sends them (year - 2000,
// month, day, hour, minute, second), raw its bytes 15, 6, 16 and 17. Returns the line's length as snprintf
// counts it.
size_t write_location_line(char *out, size_t size, const uint8_t *stamp, double lat, double lon,
                           const unsigned (&raw)[kFixFields]);

// Writes an event line, its newline included: raw is the report's byte 15,
// event the alarm's text (event_text).
size_t write_event_line(char *out, size_t size, const uint8_t *stamp, double lat, double lon,
                        unsigned raw, const char *event);

// The text of an event line for the alarm byte of a status word:
// "speeding", "tracker removed", or "unknown".
const char *event_text(uint8_t alarm);
// True when text[0, len) is one of the texts event_text gives.
bool is_event_text(const char *text, size_t len);

/* ---- reading */

// A piece of the line, not zero-terminated.
struct text_span {
    const char *p = nullptr;
    size_t n = 0;
};

// A location line taken apart. The numbers are kept as written:
// -?(0|[1-9][0-9]*)(.[0-9]+)? for the coordinates and 0|[1-9][0-9]* for the
// fields, which are at once valid JSON, XML and CSV numbers.
struct location_parts {
    text_span line;               // the whole line, without its end
    const char *stamp = nullptr;  // the stamp, up to the comma before lat
    text_span lat, lon;
    bool lon_180 = false;  // the longitude is 180 exactly
    text_span field[kFixFields];
};

// An event line taken apart: kind is the rest of the line after the field.
struct event_parts {
    const char *stamp = nullptr;
    text_span lat, lon;
    bool lon_180 = false;
    text_span field;
    text_span kind;
};

// Why a line is left out.
enum class line_check {
    ok,
    unparsed,     // not of the file's line form
    bad_date,     // a stamp of the form, but no date: month 13, February 30, hour 24, a year the server cannot write
    bad_position, // latitude outside -90..90 or longitude outside -180..180
};

// Takes text[0, len), a line without its line end, apart. text[len] must be
// readable and hold the line end (any byte that is no digit and none of
// "-.,T:Z" does): the fields are read up to the first byte that cannot
// continue them. When form_known, the first 19 bytes are already known to
// be a stamp of the files' own form, digits where they belong.
//
// A stamp is of the form when each of its fields has at least two digits
// (the year four) and at most nine; it names a date when each has exactly two
// (the year four), and that date lies in the years 2000 to 2099 that a
// tracker's year byte below 100 gives, with no leap second.
line_check parse_location_line(const char *text, size_t len, bool form_known, location_parts &line);
line_check parse_event_line(const char *text, size_t len, bool form_known, event_parts &line);

// The value of a coordinate that the parse took.
double decimal_value(text_span number);

// The course/status word of the two raw fields high and low: false when
// either is no byte (0 to 255).
bool course_status_word(text_span high, text_span low, unsigned &word);

// What the raw fields of a location line mean: field1 is the speed in km/h,
// field2 holds the number of satellites in its low four bits, field3 and
// field4 are the course/status word.
struct fix_meaning {
    bool known = false;       // every raw field is a byte, as the server writes them
    bool has_course = false;  // the course is 0 to 359
    unsigned speed_kmh = 0, course_deg = 0, satellites = 0;
    bool gps_fix = false, dgps = false;
};
fix_meaning fix_fields(const location_parts &line);
