// SPDX-License-Identifier: Apache-2.0
// Route files (GPX and CSV), the generated loop, and positions along a route.
#include "sim_route.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns route text, or the measures of a circle, into a closed loop of points and then finds the
// position at a given distance along it. Loading reads the whole file into memory and passes it to
// the parser, which picks GPX or CSV by the first visible character. Both readers append points
// whose along_m is still zero; a closing pass fills in the running distances and the total length.
// The position lookup relies on those, so it must come after that pass.
constexpr double kEarthRadius_m = 6371000;
constexpr double kPi = 3.14159265358979323846;

double radians(double deg) { return deg * kPi / 180; }

// Metres between two nearby points (equirectangular: routes are drawn in
// steps of metres to kilometres).
double distance_m(const SimRoutePoint &a, const SimRoutePoint &b)
{
    // A degree of longitude shrinks with the cosine of the latitude, taken here midway between the
    // points: at 60 degrees it counts for about 55.6 km, against 111.2 km at the equator.
    double x = radians(b.lon - a.lon) * std::cos(radians((a.lat + b.lat) / 2));
    double y = radians(b.lat - a.lat);
    return kEarthRadius_m * std::sqrt(x * x + y * y);
}

void fail(char *err, size_t err_size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, err_size, fmt, ap);
    va_end(ap);
}

bool valid(double lat, double lon)
{
    return std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180;
}

// Fills in the distances along the route; false when it has no length.
bool finish(SimRoute &r)
{
    double along = 0;
    for (size_t i = 0; i < r.points.size(); i++) {
        r.points[i].along_m = along;
        // The modulo pairs the last point with the first, so the closing leg counts in length_m
        // but in no point's along_m. Legs of 100, 100 and 150 m give 0, 100, 200 and a length of
        // 350.
        along += distance_m(r.points[i], r.points[(i + 1) % r.points.size()]);
    }
    r.length_m = along;
    // A single point, or points that all coincide, add up to zero, and sim_route_at could not take
    // a remainder by that length.
    return along > 0;
}

// Reads a number at s; false when there is none. Leaves end after it.
bool number_at(const char *s, const char *limit, double &out, const char **end)
{
    while (s < limit && (*s == ' ' || *s == '\t'))
        s++;
    // strtod needs a terminated string, which the text does not offer at the end of a number.
    // Copying only these characters also keeps out hexadecimal, "inf" and "nan", which strtod
    // would accept.
    char buf[64];
    size_t n = 0;
    while (s + n < limit && n < sizeof buf - 1 && strchr("+-.0123456789eE", s[n]) != nullptr)
        n++;
    if (n == 0)
        return false;
    memcpy(buf, s, n);
    buf[n] = '\0';
    char *stop = nullptr;
    out = strtod(buf, &stop);
    // The whole run must be one number: "1.2.3" is refused, not read as 1.2.
    if (stop != buf + n)
        return false;
    *end = s + n;
    return true;
}

// The value of attribute name="..." or name='...' inside one tag.
bool attribute(const char *tag, const char *tag_end, const char *name, double &out)
{
    size_t name_len = strlen(name);
    for (const char *s = tag; s + name_len + 2 < tag_end; s++) {
        // The name must open the range or follow white space, so that "lat" is not found at the
        // end of a longer attribute name.
        if (memcmp(s, name, name_len) != 0 || (s > tag && s[-1] != ' ' && s[-1] != '\t' && s[-1] != '\n' &&
                                               s[-1] != '\r'))
            continue;
        const char *q = s + name_len;
        while (q < tag_end && (*q == ' ' || *q == '\t'))
            q++;
        if (q >= tag_end || *q != '=')
            continue;
        q++;
        while (q < tag_end && (*q == ' ' || *q == '\t'))
            q++;
        if (q >= tag_end || (*q != '"' && *q != '\''))
            continue;
        char quote = *q++;
        const char *end = nullptr;
        // A quoted value that is not purely a number ends the search with false; a later attribute
        // of the same name is not tried.
        if (!number_at(q, tag_end, out, &end) || end >= tag_end || *end != quote)
            return false;
        return true;
    }
    return false;
}

// Points of one element kind (<trkpt, <rtept or <wpt). Returns false on a
// point without a usable lat/lon.
bool gpx_points(const char *text, size_t len, const char *element, const char *name, SimRoute &out, char *err,
                size_t err_size)
{
    const char *limit = text + len;
    size_t elen = strlen(element);
    for (const char *s = text; s + elen < limit; s++) {
        if (memcmp(s, element, elen) != 0 || (s[elen] != ' ' && s[elen] != '\t' && s[elen] != '\n' &&
                                              s[elen] != '\r'))
            continue;
        const char *tag_end = static_cast<const char *>(memchr(s, '>', static_cast<size_t>(limit - s)));
        if (tag_end == nullptr)
            tag_end = limit;
        double lat = 0, lon = 0;
        if (!attribute(s, tag_end, "lat", lat) || !attribute(s, tag_end, "lon", lon) || !valid(lat, lon)) {
            // Lines are counted only once a point has failed, which spares the normal path the
            // work.
            size_t line = 1;
            for (const char *c = text; c < s; c++)
                line += *c == '\n';
            fail(err, err_size, "route %s line %zu: a point without a usable lat and lon", name, line);
            return false;
        }
        out.points.push_back(SimRoutePoint{lat, lon, 0});
        s = tag_end;
    }
    return true;
}

bool parse_gpx(const char *text, size_t len, const char *name, SimRoute &out, char *err, size_t err_size)
{
    // The first kind that yields points wins, so a file with both a track and way points gives the
    // track alone. Finding none is still true here; sim_route_parse reports the empty route.
    for (const char *element : {"<trkpt", "<rtept", "<wpt"}) {
        if (!gpx_points(text, len, element, name, out, err, err_size))
            return false;
        if (!out.points.empty())
            return true;
    }
    return true;
}

bool parse_csv(const char *text, size_t len, const char *name, SimRoute &out, char *err, size_t err_size)
{
    const char *limit = text + len;
    size_t line_no = 0;
    bool first = true;
    for (const char *s = text; s < limit;) {
        const char *eol = static_cast<const char *>(memchr(s, '\n', static_cast<size_t>(limit - s)));
        if (eol == nullptr)
            eol = limit;
        line_no++;
        const char *p = s;
        // Moving s on before the line is examined lets every continue below go straight to the
        // next line.
        s = eol + 1;
        while (p < eol && (*p == ' ' || *p == '\t' || *p == '\r'))
            p++;
        if (p == eol || *p == '#')
            continue;
        double lat = 0, lon = 0;
        const char *end = nullptr;
        bool pair = number_at(p, eol, lat, &end);
        if (pair) {
            while (end < eol && (*end == ' ' || *end == '\t'))
                end++;
            // What follows the longitude is not looked at, so further columns are allowed:
            // "44.5;55.5;120" gives 44.5 and 55.5.
            pair = end < eol && (*end == ',' || *end == ';') && number_at(end + 1, eol, lon, &end);
        }
        // Only the first line that is neither blank nor a comment may pass as a header. A first
        // line with two numbers out of range is still an error.
        if (!pair && first) {
            first = false;  // a header line
            continue;
        }
        first = false;
        if (!pair || !valid(lat, lon)) {
            fail(err, err_size, "route %s line %zu: expected latitude,longitude in degrees", name, line_no);
            return false;
        }
        out.points.push_back(SimRoutePoint{lat, lon, 0});
    }
    return true;
}

} // namespace

bool sim_route_parse(const char *text, size_t len, const char *name, SimRoute &out, char *err, size_t err_size)
{
    out.points.clear();
    out.length_m = 0;
    size_t i = 0;
    while (i < len && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        i++;
    // A byte-order mark before an XML declaration.
    if (len - i >= 3 && memcmp(text + i, "\xEF\xBB\xBF", 3) == 0)
        i += 3;
    bool gpx = i < len && text[i] == '<';
    if (!(gpx ? parse_gpx(text, len, name, out, err, err_size) : parse_csv(text, len, name, out, err, err_size)))
        return false;
    if (out.points.empty()) {
        fail(err, err_size, "route %s holds no points", name);
        return false;
    }
    if (!finish(out)) {
        fail(err, err_size, "route %s has no length: all its points are the same", name);
        return false;
    }
    return true;
}

bool sim_route_load(const char *path, SimRoute &out, char *err, size_t err_size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fail(err, err_size, "cannot read route %s: %s", path, strerror(errno));
        return false;
    }
    struct stat st;
    // The check is made on the open descriptor, so it concerns the very file that is read, and it
    // bounds the allocation below.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kSimRouteFileMax) {
        fail(err, err_size, "cannot read route %s: not a regular file of at most %zu bytes", path, kSimRouteFileMax);
        close(fd);
        return false;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // The message is built before close, which may change errno.
            fail(err, err_size, "cannot read route %s: %s", path, strerror(errno));
            close(fd);
            return false;
        }
        // The file may have become shorter since fstat; got, not the size of text, then tells the
        // parser how much is real.
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    return sim_route_parse(text.data(), got, path, out, err, err_size);
}

void sim_route_loop(SimRoute &out, double lat, double lon, double radius_m, int points)
{
    out.points.clear();
    // Metres become degrees of latitude, then wider degrees of longitude to keep the loop round:
    // 1500 m at latitude 44.44 is about 0.0135 and 0.0189 degrees.
    double dlat = radius_m / kEarthRadius_m * 180 / kPi;
    double dlon = dlat / std::cos(radians(lat));
    for (int i = 0; i < points; i++) {
        double a = 2 * kPi * i / points;
        out.points.push_back(SimRoutePoint{lat + dlat * std::cos(a), lon + dlon * std::sin(a), 0});
    }
    finish(out);
}

SimPosition sim_route_at(const SimRoute &r, double distance)
{
    // fmod keeps the sign of the distance, hence the correction: on a 1000 m route 2300 becomes
    // 300, and -250 becomes 750.
    double d = std::fmod(distance, r.length_m);
    if (d < 0)
        d += r.length_m;
    // Binary search for the segment that holds d.
    size_t lo = 0, hi = r.points.size();
    // Point lo is at or before d, and hi is past d or past the end. Among points at the same
    // distance the last is chosen, which skips segments without length.
    while (hi - lo > 1) {
        size_t mid = (lo + hi) / 2;
        if (r.points[mid].along_m <= d)
            lo = mid;
        else
            hi = mid;
    }
    const SimRoutePoint &a = r.points[lo];
    const SimRoutePoint &b = r.points[(lo + 1) % r.points.size()];
    // The closing segment ends at length_m, because the first point's own along_m is 0.
    double seg = (lo + 1 < r.points.size() ? b.along_m : r.length_m) - a.along_m;
    double f = seg > 0 ? (d - a.along_m) / seg : 0;
    double east = radians(b.lon - a.lon) * std::cos(radians((a.lat + b.lat) / 2));
    double north = radians(b.lat - a.lat);
    // East comes first so that the angle runs clockwise from north: due west gives -90, then 270.
    double course = std::atan2(east, north) * 180 / kPi;
    if (course < 0)
        course += 360;
    // Rounding can reach 360, as 359.6 does; the remainder brings it back to 0.
    unsigned c = static_cast<unsigned>(std::lround(course)) % 360;
    return SimPosition{a.lat + (b.lat - a.lat) * f, a.lon + (b.lon - a.lon) * f, c};
}
