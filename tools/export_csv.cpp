// SPDX-License-Identifier: Apache-2.0
// CSV export: a header row, then one row per fix with the stamp, latitude,
// longitude and the four raw fields as the location line holds them, then
// what the raw fields mean: speed_kmh, course_deg, satellites and gps_fix
// (true or false). A row whose raw fields are no bytes leaves those four
// empty, and so does a course past 359 its own.
#include "sift_output.h"
#include "track_export.h"

namespace {

// Bytes of the longest row: the stamp, two numbers and four fields, with
// their commas, the named fields and the line end.
constexpr size_t kMaxNamed = 3 * 4 + 6;  // ,255,359,15,false
constexpr size_t kMaxRow = kStampLength + 2 * (kMaxNumber + 1) + kFixFields * 11 + kMaxNamed + 1;

static_assert(kMaxRow + kCopySlack <= kOutBuffer);

void csv_begin(track_export &x)
{
    out_text(*x.out, "time,latitude,longitude,field1,field2,field3,field4,speed_kmh,course_deg,satellites,gps_fix\n");
}

// Events have no place among the columns; the command line says so.
void csv_event(track_export &, const track_event &)
{
}

// Writes ,v.
char *put_column(char *p, unsigned v)
{
    *p++ = ',';
    return put_small(p, v);
}

// A line that parsed is already the row's first columns, field for field.
void csv_fix(track_export &x, const track_fix &f)
{
    char *p = out_room(*x.out, kMaxRow + kCopySlack);
    p = put_bytes(p, f.line.p, f.line.n);
    fix_meaning m = fix_fields(f);
    if (m.known) {
        p = put_column(p, m.speed_kmh);
        p = m.has_course ? put_column(p, m.course_deg) : put_lit(p, ",");
        p = put_column(p, m.satellites);
        p = m.gps_fix ? put_lit(p, ",true") : put_lit(p, ",false");
    } else {
        p = put_lit(p, ",,,,");
    }
    *p++ = '\n';
    out_commit(*x.out, p);
}

bool csv_end(track_export &, int &)
{
    return true;
}

}  // namespace

const export_ops kCsvOps = {csv_begin, csv_event, csv_fix, csv_end};
