// SPDX-License-Identifier: Apache-2.0
// GPX 1.1 export: the events as waypoints, then one track named by the
// device, a new segment after each gap. Each track point carries its
// satellites in <sat> and, where the record tells, its kind of fix in <fix>
// (none for a repeated last position, dgps for a differential fix; the
// record does not tell 2d from 3d, so a plain fix has no <fix>), then the
// raw fields and the speed and course as extensions.
#include "sift_output.h"
#include "track_export.h"

namespace {

// The raw fields keep plain names in a namespace of their own, as stored.
// GPX has no element for speed and course, so they stand in a second
// namespace: <motion:speed_kmh> in km/h (an integer) and <motion:course_deg>
// in degrees clockwise from north (0 to 359, left out when the record holds
// none), in that order.
constexpr char kHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gpx version=\"1.1\" creator=\"tracker_export\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
    "xmlns:raw=\"urn:x-tracker-gateway:raw-fields\" xmlns:motion=\"urn:x-tracker-gateway:motion\">\n";

constexpr size_t kMaxPoint = 512;  // bytes of the longest trkpt or wpt head

// lat="..." lon="...": GPX takes longitudes in [-180, 180), so 180 is
// written as -180, the same meridian.
char *put_position(char *p, text_span lat, text_span lon, bool lon_180)
{
    p = put_lit(p, " lat=\"");
    p = put_span(p, lat);
    p = put_lit(p, "\" lon=\"");
    if (lon_180)
        *p++ = '-';
    p = put_span(p, lon);
    p = put_lit(p, "\"><time>");
    return p;
}

char *put_field(char *p, int i, text_span value)
{
    static const char *const kOpen[kFixFields] = {"<raw:field1>", "<raw:field2>", "<raw:field3>", "<raw:field4>"};
    static const char *const kClose[kFixFields] = {"</raw:field1>", "</raw:field2>", "</raw:field3>",
                                                   "</raw:field4>"};
    p = put_bytes(p, kOpen[i], 12);
    p = put_span(p, value);
    return put_bytes(p, kClose[i], 13);
}

char *put_speed(char *p, text_span speed)
{
    p = put_lit(p, "<motion:speed_kmh>");
    p = put_span(p, speed);
    return put_lit(p, "</motion:speed_kmh>");
}

void gpx_begin(track_export &x)
{
    out_text(*x.out, kHead);
}

void gpx_event(track_export &x, const track_event &e)
{
    char *p = out_room(*x.out, kMaxPoint);
    p = put_lit(p, "<wpt");
    p = put_position(p, e.lat, e.lon, e.lon_180);
    p = put_bytes(p, e.stamp, kStampLength);
    p = put_lit(p, "</time><name>");
    out_commit(*x.out, p);
    put_xml(*x.out, e.kind);
    p = out_room(*x.out, kMaxPoint);
    p = put_lit(p, "</name><extensions>");
    p = put_field(p, 0, e.field);
    // An event line holds the speed, byte 15, and nothing else of the record.
    p = put_speed(p, e.field);
    p = put_lit(p, "</extensions></wpt>\n");
    out_commit(*x.out, p);
}

void open_track(track_export &x)
{
    out_text(*x.out, "<trk><name>");
    put_xml(*x.out, x.device, __builtin_strlen(x.device));
    out_text(*x.out, "</name>\n");
    x.in_track = true;
}

void gpx_fix(track_export &x, const track_fix &f)
{
    if (!x.in_track)
        open_track(x);
    char *p = out_room(*x.out, kMaxPoint);
    if (f.new_segment)
        p = x.segments > 1 ? put_lit(p, "</trkseg>\n<trkseg>\n") : put_lit(p, "<trkseg>\n");
    p = put_lit(p, "<trkpt");
    p = put_position(p, f.lat, f.lon, f.lon_180);
    p = put_bytes(p, f.stamp, kStampLength);
    p = put_lit(p, "</time>");
    fix_meaning m = fix_fields(f);
    if (m.known) {
        // The schema's order: fix, then sat.
        if (!m.gps_fix)
            p = put_lit(p, "<fix>none</fix>");
        else if (m.dgps)
            p = put_lit(p, "<fix>dgps</fix>");
        p = put_lit(p, "<sat>");
        p = put_small(p, m.satellites);
        p = put_lit(p, "</sat>");
    }
    p = put_lit(p, "<extensions>");
    for (int i = 0; i < kFixFields; i++)
        p = put_field(p, i, f.field[i]);
    if (m.known) {
        p = put_speed(p, f.field[0]);
        if (m.has_course) {
            p = put_lit(p, "<motion:course_deg>");
            p = put_small(p, m.course_deg);
            p = put_lit(p, "</motion:course_deg>");
        }
    }
    p = put_lit(p, "</extensions></trkpt>\n");
    out_commit(*x.out, p);
}

bool gpx_end(track_export &x, int &)
{
    if (!x.in_track)
        open_track(x);
    if (x.segments)
        out_text(*x.out, "</trkseg>\n");
    out_text(*x.out, "</trk>\n</gpx>\n");
    return true;
}

}  // namespace

const export_ops kGpxOps = {gpx_begin, gpx_event, gpx_fix, gpx_end};
