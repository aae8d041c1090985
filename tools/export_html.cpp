// SPDX-License-Identifier: Apache-2.0
// Map page export: one self-contained HTML page that draws the track as SVG
// in an equirectangular projection scaled to it, with start, end, events, a
// time slider, the fix count and the distance. It loads nothing: no tiles,
// no fonts, no scripts from elsewhere, and its policy forbids any request.
#include "sift_output.h"
#include "track_export.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr double kWidth = 1000;      // of the drawing, in SVG units (pixels at full size)
constexpr double kMaxHeight = 700;
constexpr double kMinHeight = 240;
constexpr double kMargin = 24;
// A track that stays on one spot is drawn as this many degrees wide.
constexpr double kMinSpan = 0.002;
// A browser draws some tens of thousands of points at ease; a longer track
// is thinned to about this many, every k-th fix and the end of each segment.
constexpr uint64_t kMaxDrawn = 20000;
constexpr uint64_t kMaxEventMarks = 500;   // events drawn and listed
constexpr uint64_t kMaxNoFixMarks = 2000;  // points that are no fix, marked
constexpr size_t kMaxKind = 120;           // bytes of an event's kind kept
constexpr double kEarthRadiusM = 6371008.8;  // mean radius

struct fix_record {
    int64_t time;
    double lat, lon;
    bool gps_fix;  // false: the tracker repeated its last known position
};

struct event_record {
    int64_t time;
    double lat, lon;
    uint32_t kind_len;  // bytes of kind that follow the record in the store
};

double radians(double deg)
{
    return deg * M_PI / 180;
}

// Great-circle distance by the haversine formula.
double distance_m(double lat1, double lon1, double lat2, double lon2)
{
    double dlat = radians(lat2 - lat1), dlon = radians(lon2 - lon1);
    double a = std::sin(dlat / 2) * std::sin(dlat / 2) +
               std::cos(radians(lat1)) * std::cos(radians(lat2)) * std::sin(dlon / 2) * std::sin(dlon / 2);
    return 2 * kEarthRadiusM * std::asin(std::min(1.0, std::sqrt(a)));
}

void widen(html_state &h, double lat, double lon)
{
    if (!h.have_point) {
        h.lat_min = h.lat_max = lat;
        h.lon_min = h.lon_max = lon;
        h.have_point = true;
        return;
    }
    h.lat_min = std::min(h.lat_min, lat);
    h.lat_max = std::max(h.lat_max, lat);
    h.lon_min = std::min(h.lon_min, lon);
    h.lon_max = std::max(h.lon_max, lon);
}

// Longitude and latitude to the drawing: x east, y south, one scale for
// both after the longitudes are narrowed by the cosine of the middle
// latitude, so that shapes keep their proportions near it.
struct projection {
    double lon0 = 0, lat0 = 0, narrow = 1, scale = 1, x0 = 0, y0 = 0, height = kMinHeight;

    double x(double lon) const { return x0 + (lon - lon0) * narrow * scale; }
    double y(double lat) const { return y0 + (lat0 - lat) * scale; }
};

projection fit(const html_state &h)
{
    projection p;
    double mid = (h.lat_min + h.lat_max) / 2;
    p.narrow = std::max(std::cos(radians(mid)), 0.01);
    double span_x = std::max((h.lon_max - h.lon_min) * p.narrow, kMinSpan);
    double span_y = std::max(h.lat_max - h.lat_min, kMinSpan);
    p.scale = std::min((kWidth - 2 * kMargin) / span_x, (kMaxHeight - 2 * kMargin) / span_y);
    p.height = std::max(kMinHeight, span_y * p.scale + 2 * kMargin);
    // Centred: the spans given the minimum size grow evenly to both sides.
    double used_x = (h.lon_max - h.lon_min) * p.narrow * p.scale;
    double used_y = (h.lat_max - h.lat_min) * p.scale;
    p.lon0 = h.lon_min;
    p.lat0 = h.lat_max;
    p.x0 = (kWidth - used_x) / 2;
    p.y0 = (p.height - used_y) / 2;
    return p;
}

void put_format(out_buffer &out, const char *format, double a, double b)
{
    char text[96];
    int n = snprintf(text, sizeof text, format, a, b);
    out_write(out, text, static_cast<size_t>(std::clamp(n, 0, static_cast<int>(sizeof text) - 1)));
}

// The times shown are those of lines that named a date of 2000 to 2099, so
// their stamps have the files' own length.
void put_stamp(out_buffer &out, int64_t t)
{
    utc_fields f;
    utc_from_time(t, f);
    char stamp[kStampLength + 1];
    write_stamp(f, stamp, sizeof stamp);
    out_write(out, stamp, kStampLength);
}

void html_begin(track_export &)
{
}

void html_event(track_export &x, const track_event &e)
{
    html_state &h = x.html;
    event_record rec = {e.time, decimal_value(e.lat), decimal_value(e.lon),
                        static_cast<uint32_t>(std::min(e.kind.n, kMaxKind))};
    spill_put(h.events, &rec, sizeof rec);
    spill_put(h.events, e.kind.p, rec.kind_len);
    widen(h, rec.lat, rec.lon);
}

void html_fix(track_export &x, const track_fix &f)
{
    html_state &h = x.html;
    // A line whose raw fields are no bytes tells nothing: drawn as a fix.
    fix_meaning m = fix_fields(f);
    fix_record rec = {f.time, decimal_value(f.lat), decimal_value(f.lon), !m.known || m.gps_fix};
    h.no_fix += !rec.gps_fix;
    spill_put(h.fixes, &rec, sizeof rec);
    widen(h, rec.lat, rec.lon);
    if (h.have_last && !f.new_segment)
        h.distance_m += distance_m(h.last_lat, h.last_lon, rec.lat, rec.lon);
    h.last_lat = rec.lat;
    h.last_lon = rec.lon;
    if (!h.have_last || f.time < h.first_time)
        h.first_time = f.time;
    if (!h.have_last || f.time > h.last_time)
        h.last_time = f.time;
    h.have_last = true;
}

constexpr char kHead[] =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    // Nothing but what the page holds: no request of any kind leaves it.
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
    "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<style>\n"
    "body{font:14px/1.4 sans-serif;margin:16px;color:#222;background:#fff}\n"
    "svg{display:block;max-width:100%;height:auto;border:1px solid #bbb;background:#f4f6f8}\n"
    ".track{fill:none;stroke:#d81b60;stroke-width:3;stroke-linejoin:round;stroke-linecap:round;"
    "vector-effect:non-scaling-stroke}\n"
    ".start{fill:#2e7d32;stroke:#fff;stroke-width:2}.end{fill:#1a237e;stroke:#fff;stroke-width:2}\n"
    ".event{fill:#ffb300;stroke:#4e342e;stroke-width:1.5}.kind{font-size:12px;fill:#4e342e}\n"
    ".nofix{fill:#fff;stroke:#616161;stroke-width:2}\n"
    "#cursor{fill:none;stroke:#0277bd;stroke-width:3}\n"
    "#slider{width:100%;max-width:1000px}\n"
    "</style>\n";

// Calls show(record, kind) for each of the first kMaxEventMarks events.
// Returns false when the store cannot be read back.
template <class Show>
bool each_event(html_state &h, Show &&show)
{
    spill_rewind(h.events);
    event_record e;
    char kind[kMaxKind];
    for (uint64_t i = 0; i < kMaxEventMarks && spill_read(h.events, &e, sizeof e) == static_cast<long>(sizeof e);
         i++) {
        if (spill_read(h.events, kind, e.kind_len) != static_cast<long>(e.kind_len))
            return false;
        show(e, kind);
    }
    return h.events.error == 0;
}

// The drawing: each segment a polyline, then start, end and events, then the
// slider's cursor. Returns false when the store cannot be read back.
bool put_drawing(track_export &x, const projection &p, std::vector<float> &drawn_xy,
                 std::vector<int64_t> &drawn_t)
{
    out_buffer &out = *x.out;
    html_state &h = x.html;
    put_format(out, "<svg viewBox=\"0 0 %.0f %.0f\" ", kWidth, p.height);
    put_format(out, "width=\"%.0f\" height=\"%.0f\" role=\"img\">\n", kWidth, p.height);

    uint64_t stride = std::max<uint64_t>(1, (x.fixes + kMaxDrawn - 1) / kMaxDrawn);
    bool keep_ends = x.segments <= kMaxDrawn;
    spill_rewind(h.fixes);
    fix_record cur{}, next{};
    bool have_next = spill_read(h.fixes, &next, sizeof next) == static_cast<long>(sizeof next);
    bool have_first = have_next;
    fix_record first = next, last = next;
    int64_t previous_time = 0;
    uint64_t index = 0, in_segment = 0, no_fix_marks = 0;
    double last_x = 0, last_y = 0;
    std::vector<fix_record> no_fix;  // marked after the lines, on top of them
    while (have_next) {
        cur = next;
        have_next = spill_read(h.fixes, &next, sizeof next) == static_cast<long>(sizeof next);
        bool starts = index == 0 || std::llabs(cur.time - previous_time) > kSegmentGap;
        bool ends = !have_next || std::llabs(next.time - cur.time) > kSegmentGap;
        previous_time = cur.time;
        if (starts)
            out_text(out, "<polyline class=\"track\" points=\"");
        double px = p.x(cur.lon), py = p.y(cur.lat);
        bool wanted = index % stride == 0 || (keep_ends && (starts || ends));
        // Points on the same tenth of a unit as the one before add nothing.
        bool moved = starts || std::fabs(px - last_x) >= 0.1 || std::fabs(py - last_y) >= 0.1;
        if (wanted && (moved || ends)) {
            put_format(out, in_segment ? " %.1f,%.1f" : "%.1f,%.1f", px, py);
            // A lone point is drawn as a dot: a line of no length with round caps.
            if (starts && ends)
                put_format(out, " %.1f,%.1f", px, py);
            in_segment++;
            last_x = px;
            last_y = py;
            drawn_xy.push_back(static_cast<float>(px));
            drawn_xy.push_back(static_cast<float>(py));
            drawn_t.push_back(cur.time);
        }
        if (ends) {
            out_text(out, "\"/>\n");
            in_segment = 0;
        }
        if (!cur.gps_fix && no_fix_marks++ < kMaxNoFixMarks)
            no_fix.push_back(cur);
        last = cur;
        index++;
    }
    if (h.fixes.error)
        return false;
    for (const fix_record &f : no_fix) {
        put_format(out, "<circle class=\"nofix\" cx=\"%.1f\" cy=\"%.1f\" r=\"4\"><title>no fix, last known position ",
                   p.x(f.lon), p.y(f.lat));
        put_stamp(out, f.time);
        out_text(out, "</title></circle>\n");
    }
    if (have_first) {
        put_format(out, "<circle class=\"start\" cx=\"%.1f\" cy=\"%.1f\" r=\"7\"><title>start ", p.x(first.lon),
                   p.y(first.lat));
        put_stamp(out, first.time);
        put_format(out, "</title></circle>\n<circle class=\"end\" cx=\"%.1f\" cy=\"%.1f\" r=\"7\"><title>end ",
                   p.x(last.lon), p.y(last.lat));
        put_stamp(out, last.time);
        out_text(out, "</title></circle>\n");
    }

    bool events_read = each_event(h, [&](const event_record &e, const char *kind) {
        double ex = p.x(e.lon), ey = p.y(e.lat);
        put_format(out, "<g><path class=\"event\" d=\"M%.1f %.1fl8 8-8 8-8-8z\"/>", ex, ey - 8);
        put_format(out, "<text class=\"kind\" x=\"%.1f\" y=\"%.1f\">", ex + 11, ey + 4);
        put_xml(out, kind, e.kind_len);
        out_text(out, "</text><title>");
        put_stamp(out, e.time);
        out_write(out, " ", 1);
        put_xml(out, kind, e.kind_len);
        out_text(out, "</title></g>\n");
    });
    if (!events_read)
        return false;
    if (have_first)
        put_format(out, "<circle id=\"cursor\" cx=\"%.1f\" cy=\"%.1f\" r=\"9\"/>\n", drawn_xy[0], drawn_xy[1]);
    out_text(out, "</svg>\n");
    return h.events.error == 0;
}

// The list of events below the drawing.
bool put_event_list(track_export &x)
{
    out_buffer &out = *x.out;
    html_state &h = x.html;
    if (x.events == 0)
        return true;
    char count[64];
    snprintf(count, sizeof count, "<h2>%llu events</h2>\n<ol>\n", static_cast<unsigned long long>(x.events));
    out_text(out, count);
    bool events_read = each_event(h, [&](const event_record &e, const char *kind) {
        out_text(out, "<li><time>");
        put_stamp(out, e.time);
        out_text(out, "</time> ");
        put_xml(out, kind, e.kind_len);
        put_format(out, " (%.6f, %.6f)</li>\n", e.lat, e.lon);
    });
    if (!events_read)
        return false;
    if (x.events > kMaxEventMarks) {
        snprintf(count, sizeof count, "<li>and %llu more</li>\n",
                 static_cast<unsigned long long>(x.events - kMaxEventMarks));
        out_text(out, count);
    }
    out_text(out, "</ol>\n");
    return h.events.error == 0;
}

// The slider moves a ring along the drawn points and shows their time.
void put_slider(out_buffer &out, const std::vector<float> &xy, const std::vector<int64_t> &t)
{
    if (t.empty())
        return;
    char text[64];
    out_text(out, "<p>Time at the ring: <output id=\"at\"></output></p>\n");
    snprintf(text, sizeof text, "<input type=\"range\" id=\"slider\" min=\"0\" max=\"%zu\" value=\"0\" ",
             t.size() - 1);
    out_text(out, text);
    out_text(out, "aria-label=\"time\">\n<script>\nconst P=[");
    for (size_t i = 0; i < xy.size(); i += 2)
        put_format(out, i ? ",%.1f,%.1f" : "%.1f,%.1f", xy[i], xy[i + 1]);
    out_text(out, "];\nconst T=[");
    for (size_t i = 0; i < t.size(); i++) {
        snprintf(text, sizeof text, i ? ",%lld" : "%lld", static_cast<long long>(t[i] - t[0]));
        out_text(out, text);
    }
    snprintf(text, sizeof text, "];\nconst T0=%lld;\n", static_cast<long long>(t[0]));
    out_text(out, text);
    out_text(out,
             "const slider=document.getElementById('slider'),at=document.getElementById('at'),"
             "cursor=document.getElementById('cursor');\n"
             "function show(i){cursor.setAttribute('cx',P[2*i]);cursor.setAttribute('cy',P[2*i+1]);"
             "at.textContent=new Date((T0+T[i])*1000).toISOString().replace('.000Z','Z');}\n"
             "slider.addEventListener('input',()=>show(+slider.value));\nshow(0);\n</script>\n");
}

bool html_end(track_export &x, int &err)
{
    out_buffer &out = *x.out;
    html_state &h = x.html;
    out_text(out, kHead);
    out_text(out, "<title>Track of ");
    put_xml(out, x.device, __builtin_strlen(x.device));
    out_text(out, "</title>\n</head>\n<body>\n<h1>");
    put_xml(out, x.device, __builtin_strlen(x.device));
    out_text(out, "</h1>\n<p id=\"summary\">");
    char text[256];
    if (x.fixes > 0) {
        snprintf(text, sizeof text, "%llu fixes in %llu segments, %.2f km, from ",
                 static_cast<unsigned long long>(x.fixes), static_cast<unsigned long long>(x.segments),
                 h.distance_m / 1000);
        out_text(out, text);
        put_stamp(out, h.first_time);
        out_text(out, " to ");
        put_stamp(out, h.last_time);
        out_text(out, " (UTC).<br><span class=\"swatch\" style=\"color:#2e7d32\">&#9679;</span> start "
                      "<span class=\"swatch\" style=\"color:#1a237e\">&#9679;</span> end "
                      "<span class=\"swatch\" style=\"color:#ffb300\">&#9670;</span> event");
        if (h.no_fix > 0) {
            snprintf(text, sizeof text,
                     " <span class=\"swatch\" style=\"color:#616161\">&#9675;</span> no fix, last known position "
                     "(%llu points)",
                     static_cast<unsigned long long>(h.no_fix));
            out_text(out, text);
        }
    } else {
        out_text(out, "No fixes in this range.");
    }
    out_text(out, "</p>\n");

    bool ok = true;
    std::vector<float> xy;
    std::vector<int64_t> times;
    if (h.have_point)
        ok = put_drawing(x, fit(h), xy, times);
    if (ok && times.size() < x.fixes) {
        snprintf(text, sizeof text, "<p>%zu of the fixes drawn.</p>\n", times.size());
        out_text(out, text);
    }
    put_slider(out, xy, times);
    ok = ok && put_event_list(x);
    out_text(out, "</body>\n</html>\n");
    if (!ok || h.fixes.error || h.events.error)
        err = h.fixes.error ? h.fixes.error : h.events.error ? h.events.error : EIO;
    ok = ok && h.fixes.error == 0 && h.events.error == 0;
    spill_free(h.fixes);
    spill_free(h.events);
    return ok;
}

}  // namespace

const export_ops kHtmlOps = {html_begin, html_event, html_fix, html_end};
