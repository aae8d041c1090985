// SPDX-License-Identifier: Apache-2.0
// GeoJSON export (RFC 7946, longitude first): a FeatureCollection with a
// Point per event and a LineString per segment of the track, whose times,
// raw fields and what they mean (speed_kmh, course_deg, satellites, gps_fix;
// null where a line's raw fields are no bytes or its course is past 359)
// stand in its properties, one entry per position.
#include "sift_output.h"
#include "track_export.h"

#include <cerrno>

namespace {

constexpr size_t kMaxPosition = 2 * kMaxNumber + 4;           // [lon,lat]
static_assert(kMaxPosition + kCopySlack <= kHeldPosition);
constexpr size_t kMaxFields = kFixFields * 11 + 3;            // ,[f1,f2,f3,f4]
constexpr size_t kMaxEntry = kMaxPosition + kMaxFields + 64;  // and some words around them
constexpr int kNamed = 4;
constexpr const char *kNamedKeys[kNamed] = {",\"speed_kmh\":[", ",\"course_deg\":[", ",\"satellites\":[",
                                            ",\"gps_fix\":["};

// What a fix's raw fields mean, held for the segment's properties in four
// bytes rather than as four texts: the arrays are written from it when the
// segment ends, one pass each.
struct named_record {
    uint8_t speed_kmh;
    uint8_t course_high, course_low;  // 0xffff: none
    uint8_t satellites;               // low nibble; kNamedFix, or kNamedUnknown alone
};
constexpr uint8_t kNamedFix = 0x10;
constexpr uint8_t kNamedUnknown = 0x80;  // the raw fields are no bytes: every value null
constexpr size_t kNamedBlock = 4096;     // records read back at a time

char *put_coordinates(char *p, text_span lon, text_span lat)
{
    *p++ = '[';
    p = put_span(p, lon);
    *p++ = ',';
    p = put_span(p, lat);
    *p++ = ']';
    return p;
}

// Starts a feature: a comma before every one but the first.
void begin_feature(track_export &x, const char *geometry)
{
    out_text(*x.out, x.geojson.features++ ? ",\n" : "\n");
    out_text(*x.out, "{\"type\":\"Feature\",\"geometry\":{\"type\":\"");
    out_text(*x.out, geometry);
    out_text(*x.out, "\",\"coordinates\":");
}

void put_device(track_export &x)
{
    out_text(*x.out, "\"properties\":{\"device\":");
    put_json_string(*x.out, x.device, __builtin_strlen(x.device));
}

void geojson_begin(track_export &x)
{
    out_text(*x.out, "{\"type\":\"FeatureCollection\",\"features\":[");
}

void geojson_event(track_export &x, const track_event &e)
{
    begin_feature(x, "Point");
    char *p = out_room(*x.out, kMaxEntry);
    p = put_coordinates(p, e.lon, e.lat);
    p = put_lit(p, "},");
    out_commit(*x.out, p);
    put_device(x);
    p = out_room(*x.out, kMaxEntry);
    p = put_lit(p, ",\"time\":\"");
    p = put_bytes(p, e.stamp, kStampLength);
    p = put_lit(p, "\",\"field\":");
    p = put_span(p, e.field);
    // An event line holds the speed, byte 15, and nothing else of the record.
    p = put_lit(p, ",\"speed_kmh\":");
    p = put_span(p, e.field);
    p = put_lit(p, ",\"kind\":");
    out_commit(*x.out, p);
    put_json_string(*x.out, e.kind);
    out_text(*x.out, "}}");
}

// The first failure of any of the segment's stores, 0 when none.
int spill_error(const geojson_state &g)
{
    return g.times.error ? g.times.error : g.fields.error ? g.fields.error : g.named.error;
}

// Writes the named array `which` (0 speed_kmh, 1 course_deg, 2 satellites,
// 3 gps_fix) of the open segment. Returns false when the store cannot be
// read back.
bool put_named(track_export &x, int which)
{
    spill &s = x.geojson.named;
    out_text(*x.out, kNamedKeys[which]);
    spill_rewind(s);
    named_record block[kNamedBlock];
    bool first = true;
    for (;;) {
        long n = spill_read(s, block, sizeof block);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        size_t count = static_cast<size_t>(n) / sizeof(named_record);
        for (size_t i = 0; i < count; i++) {
            const named_record &r = block[i];
            char *p = out_room(*x.out, 8);
            if (!first)
                *p++ = ',';
            first = false;
            unsigned course = (unsigned{r.course_high} << 8) | r.course_low;
            if ((r.satellites & kNamedUnknown) || (which == 1 && course == 0xffff))
                p = put_lit(p, "null");
            else if (which == 3)
                p = (r.satellites & kNamedFix) ? put_lit(p, "true") : put_lit(p, "false");
            else
                p = put_small(p, which == 0 ? r.speed_kmh : which == 1 ? course : r.satellites & 0x0fu);
            out_commit(*x.out, p);
        }
    }
    out_text(*x.out, "]");
    return true;
}

// Writes the open segment's properties and ends its feature: a Point when
// it holds one fix (a LineString needs two positions), a LineString else.
bool close_segment(track_export &x)
{
    geojson_state &g = x.geojson;
    if (!g.open)
        return true;
    if (g.in_segment == 1) {
        begin_feature(x, "Point");
        out_write(*x.out, g.first, g.first_len);
    } else {
        out_text(*x.out, "]");
    }
    out_text(*x.out, "},");
    put_device(x);
    for (int part = 0; part < 2; part++) {
        spill &s = part == 0 ? g.times : g.fields;
        out_text(*x.out, part == 0 ? ",\"times\":[" : ",\"fields\":[");
        spill_rewind(s);
        for (;;) {
            char *p = out_room(*x.out, kOutBuffer / 2);
            long n = spill_read(s, p, kOutBuffer / 2);
            if (n < 0)
                return false;
            if (n == 0)
                break;
            out_commit(*x.out, p + n);
        }
        out_text(*x.out, "]");
        spill_clear(s);
    }
    for (int which = 0; which < kNamed; which++)
        if (!put_named(x, which))
            return false;
    spill_clear(g.named);
    out_text(*x.out, "}}");
    g.open = false;
    return spill_error(g) == 0;
}

void geojson_fix(track_export &x, const track_fix &f)
{
    geojson_state &g = x.geojson;
    if (f.new_segment) {
        close_segment(x);
        g.open = true;
        g.in_segment = 0;
    }
    char entry[kMaxEntry];
    char *p = entry;
    bool first = g.in_segment == 0;
    if (!first)
        *p++ = ',';
    *p++ = '"';
    p = put_bytes(p, f.stamp, kStampLength);
    *p++ = '"';
    spill_put(g.times, entry, static_cast<size_t>(p - entry));

    p = entry;
    if (!first)
        *p++ = ',';
    // The fields stand in the line as they stand in the array.
    *p++ = '[';
    const text_span &last = f.field[kFixFields - 1];
    p = put_bytes(p, f.field[0].p, static_cast<size_t>(last.p + last.n - f.field[0].p));
    *p++ = ']';
    spill_put(g.fields, entry, static_cast<size_t>(p - entry));

    fix_meaning m = fix_fields(f);
    unsigned course = m.has_course ? m.course_deg : 0xffffu;
    named_record r = {static_cast<uint8_t>(m.speed_kmh), static_cast<uint8_t>(course >> 8),
                      static_cast<uint8_t>(course), static_cast<uint8_t>(m.satellites | (m.gps_fix ? kNamedFix : 0))};
    if (!m.known)
        r.satellites = kNamedUnknown;
    spill_put(g.named, &r, sizeof r);

    if (first) {
        // Held until the next fix tells whether this is a line.
        g.first_len = static_cast<size_t>(put_coordinates(g.first, f.lon, f.lat) - g.first);
    } else {
        if (g.in_segment == 1) {
            begin_feature(x, "LineString");
            out_write(*x.out, "[", 1);
            out_write(*x.out, g.first, g.first_len);
        }
        p = out_room(*x.out, kMaxEntry);
        *p++ = ',';
        p = put_coordinates(p, f.lon, f.lat);
        out_commit(*x.out, p);
    }
    g.in_segment++;
}

bool geojson_end(track_export &x, int &err)
{
    bool ok = close_segment(x);
    out_text(*x.out, "\n]}\n");
    if (!ok)
        err = spill_error(x.geojson) ? spill_error(x.geojson) : EIO;
    spill_free(x.geojson.times);
    spill_free(x.geojson.fields);
    spill_free(x.geojson.named);
    return ok;
}

}  // namespace

const export_ops kGeojsonOps = {geojson_begin, geojson_event, geojson_fix, geojson_end};
