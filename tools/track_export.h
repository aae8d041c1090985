// SPDX-License-Identifier: Apache-2.0
// tracker_export: writes the fixes of a location file, and the events of an
// event file, as GPX, GeoJSON, CSV or a map page. The reading and the
// formats meet here.
#pragma once

#include "rotated_files.h"
#include "sift_search.h"
#include "spill.h"
#include "track_line.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct out_buffer;

// Two fixes more than this many seconds apart are in separate segments.
constexpr int64_t kSegmentGap = 600;

enum class export_format { gpx, geojson, csv, html };

// The map page's own state, in export_html.cpp.
struct html_state {
    spill fixes;   // time and position of each fix, in the order of the file
    spill events;  // time, position and kind of each event
    double lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;  // of fixes and events
    double distance_m = 0;  // along the fixes of each segment
    uint64_t no_fix = 0;    // points that are no GPS fix
    bool have_point = false;
    bool have_last = false;
    double last_lat = 0, last_lon = 0;
    int64_t first_time = 0, last_time = 0;
};

// Room for a segment's first position, [longitude,latitude], and the slack
// of put_span.
constexpr size_t kHeldPosition = 128;

// GeoJSON writes each segment's times and fields behind its coordinates.
struct geojson_state {
    spill times;   // ,"stamp" for each fix of the open segment
    spill fields;  // ,[f1,f2,f3,f4]
    spill named;   // a named_record for each fix of the open segment
    uint64_t features = 0;
    bool open = false;  // a segment has begun
    uint64_t in_segment = 0;
    char first[kHeldPosition];  // the segment's first position, held until the second shows it is a line
    size_t first_len = 0;
};

struct track_export {
    out_buffer *out = nullptr;
    const char *device = "";  // named by the location file: the IMEI
    uint64_t fixes = 0;       // fixes written
    uint64_t events = 0;      // events written
    uint64_t segments = 0;
    bool in_track = false;    // GPX: the trk element is open
    geojson_state geojson;
    html_state html;
};

// One format: begin, then every event, then every fix with its new_segment
// set, then end. end returns false when the export failed (errno in err).
struct export_ops {
    void (*begin)(track_export &x);
    void (*event)(track_export &x, const track_event &e);
    void (*fix)(track_export &x, const track_fix &f);
    bool (*end)(track_export &x, int &err);
};

// An input file and what was left out of it.
struct export_file {
    sift_file file;
    rotated_file rotated;  // a rotated sibling, opened when its turn comes (file.fd -1 until then)
    uint64_t unparsed = 0;      // lines not of the file's line form
    uint64_t bad_date = 0;      // lines with an impossible date
    uint64_t bad_position = 0;  // lines with coordinates out of range
};

// The range, as timesift takes it: after from, up to and including to (0:
// no end); linear reads each file whole.
struct export_range {
    uint64_t from = 0;
    uint64_t to = 0;
    bool linear = false;
};

/* track_export.cpp */

// Writes the events, then the fixes, in the format of ops, and ends the
// output. Each of the two is a list of files read in order as if they were
// one: the rotated siblings oldest first, then the live file. The left-out
// lines are counted on stderr, file by file. Returns 0, or 1 after a read or
// write error or a rotated file that could not be read (reported on stderr).
int run_export(track_export &x, const export_ops &ops, std::vector<export_file> &fixes,
               std::vector<export_file> *events, const export_range &want, sift_reader &probe, sift_reader &scan);

/* export_gpx.cpp, export_geojson.cpp, export_csv.cpp, export_html.cpp */
extern const export_ops kGpxOps;
extern const export_ops kGeojsonOps;
extern const export_ops kCsvOps;
extern const export_ops kHtmlOps;

/* export_text.cpp */

// Writes text with what XML (attribute values and content) or a JSON string
// must escape escaped; bytes that are not UTF-8 become U+FFFD, and control
// characters that XML 1.0 cannot carry become U+FFFD there.
void put_xml(out_buffer &out, const char *text, size_t n);
void put_json_string(out_buffer &out, const char *text, size_t n);
inline void put_xml(out_buffer &out, text_span t)
{
    put_xml(out, t.p, t.n);
}
inline void put_json_string(out_buffer &out, text_span t)
{
    put_json_string(out, t.p, t.n);
}

// Copies n bytes to p and returns the end, for writers that format in place.
inline char *put_bytes(char *p, const char *text, size_t n)
{
    __builtin_memcpy(p, text, n);
    return p + n;
}

// put_span may write this many bytes past the end of what it copies.
constexpr size_t kCopySlack = 32;

// Copies a piece of a line held by a sift_reader. Its pieces are short, and
// a call of memcpy for each would cost more than the copy: a piece of up to
// kCopySlack bytes is moved as two 16-byte blocks, reading into the zero
// bytes that follow what the reader holds and writing into the room that
// the caller asked for beyond what it needs.
inline char *put_span(char *p, text_span t)
{
    if (t.n > kCopySlack)
        return put_bytes(p, t.p, t.n);
    char block[kCopySlack];
    __builtin_memcpy(block, t.p, kCopySlack);
    __builtin_memcpy(p, block, kCopySlack);
    return p + t.n;
}
// Writes v, at most 999, in decimal: the named fields of a fix.
inline char *put_small(char *p, unsigned v)
{
    if (v >= 100)
        *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10)
        *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
    return p;
}
template <size_t N>
inline char *put_lit(char *p, const char (&text)[N])
{
    return put_bytes(p, text, N - 1);
}
