// SPDX-License-Identifier: Apache-2.0
// Route files and positions along a route.
#include "sim_route.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// The route is named "r" in the messages. The buffer starts zeroed, so err ends up empty when the
// parser writes no message.
bool parse(const std::string &text, SimRoute &r, std::string &err)
{
    char buf[256] = {};
    bool ok = sim_route_parse(text.data(), text.size(), "r", r, buf, sizeof buf);
    err = buf;
    return ok;
}

} // namespace

TEST(SimRoute, GpxAndCsvFilesGiveTheirPointsInOrder)
{
    // The first and last point together with the count show that the order is kept and that
    // skipped lines add no points. The first case has six lines, of which three are points.
    struct Case {
        const char *text;
        double first_lat, first_lon, last_lat, last_lon;
        size_t points;
        const char *why;
    } cases[] = {
        {"lat,lon\n48.1,11.5\n\n# a comment\n48.2,11.6\r\n48.3 , 11.7,extra\n", 48.1, 11.5, 48.3, 11.7, 3,
         "CSV with a header, a blank line, a comment, CR LF and an extra column"},
        {"-33.9;18.4\n-33.8;18.5", -33.9, 18.4, -33.8, 18.5, 2, "semicolons, no final line end"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<gpx><trk><trkseg>\n"
         "<trkpt lat=\"52.5\" lon=\"13.4\"><ele>34</ele></trkpt>\n"
         "<trkpt lon='13.5' lat='52.6'/>\n</trkseg></trk></gpx>\n",
         52.5, 13.4, 52.6, 13.5, 2, "GPX track, attributes in either order and quote"},
        {"<gpx><wpt lat=\"1\" lon=\"2\"/><rte><rtept lat=\"3\" lon=\"4\"/><rtept lat=\"5\" lon=\"6\"/></rte></gpx>", 3,
         4, 5, 6, 2, "GPX route points before way points"},
    };
    for (const Case &c : cases) {
        SimRoute r;
        std::string err;
        // These two checks stop the test on failure, because front() and back() must not be called
        // on an empty vector.
        ASSERT_TRUE(parse(c.text, r, err)) << c.why << ": " << err;
        ASSERT_EQ(r.points.size(), c.points) << c.why;
        EXPECT_DOUBLE_EQ(r.points.front().lat, c.first_lat) << c.why;
        EXPECT_DOUBLE_EQ(r.points.front().lon, c.first_lon) << c.why;
        EXPECT_DOUBLE_EQ(r.points.back().lat, c.last_lat) << c.why;
        EXPECT_DOUBLE_EQ(r.points.back().lon, c.last_lon) << c.why;
        EXPECT_GT(r.length_m, 0) << c.why;
    }
}

TEST(SimRoute, UnusableFilesAreRefusedWithTheReason)
{
    // Lines are counted from 1. In the case with latitude 91 the bad line is the first one, yet it
    // is refused and not passed over as a header, since it holds numbers.
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"", "route r holds no points"},
        {"lat,lon\n", "route r holds no points"},
        {"48.1,11.5\n48.2\n", "route r line 2: expected latitude,longitude in degrees"},
        {"48.1,11.5\nnorth,east\n", "route r line 2: expected latitude,longitude in degrees"},  // header only first
        {"91,11.5\n", "route r line 1: expected latitude,longitude in degrees"},                // out of range
        {"48.1,11.5\n48.1,11.5\n", "route r has no length: all its points are the same"},
        {"<gpx>\n<trkpt lat=\"48.1\"/>\n</gpx>", "route r line 2: a point without a usable lat and lon"},
        {"<gpx></gpx>", "route r holds no points"},
    };
    for (const Case &c : cases) {
        SimRoute r;
        std::string err;
        EXPECT_FALSE(parse(c.text, r, err)) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
    char err[256];
    SimRoute r;
    // The system's own error text follows the path, so a missing file is told apart from one that
    // was read but holds no usable route.
    EXPECT_FALSE(sim_route_load("/nonexistent/route.csv", r, err, sizeof err));
    EXPECT_STREQ(err, "cannot read route /nonexistent/route.csv: No such file or directory");
}

TEST(SimRoute, PositionsFollowTheSegmentsAndTheLoopCloses)
{
    SimRoute r;
    std::string err;
    ASSERT_TRUE(parse("0,0\n0,0.01\n", r, err)) << err;  // eastwards, then back west
    // length_m includes the way back to the first point, so a route of two points counts its one
    // segment twice. A hundredth of a degree along the equator is about 1112 m.
    double leg = r.length_m / 2;
    EXPECT_NEAR(leg, 1112, 1);

    SimPosition start = sim_route_at(r, 0);
    EXPECT_DOUBLE_EQ(start.lon, 0);
    // Distance 0 already belongs to the first segment, so the course is due east from the start.
    EXPECT_EQ(start.course, 90u);
    SimPosition half = sim_route_at(r, leg / 2);
    EXPECT_NEAR(half.lon, 0.005, 1e-9);
    // One and a half legs, about 1668 m, is halfway home: the same longitude as at half a leg, but
    // the course has turned from 90 to 270.
    SimPosition back = sim_route_at(r, leg * 1.5);
    EXPECT_NEAR(back.lon, 0.005, 1e-9);
    EXPECT_EQ(back.course, 270u);
    // Three whole rounds have to drop out, leaving half a leg.
    SimPosition again = sim_route_at(r, r.length_m * 3 + leg / 2);  // round and round
    EXPECT_NEAR(again.lon, 0.005, 1e-9);

    SimRoute loop;
    sim_route_loop(loop, kSimLoopLat, kSimLoopLon, kSimLoopRadius_m, kSimLoopPoints);
    // Straight segments between points on a circle are a little shorter than the arc, so the
    // length is only near the circumference.
    EXPECT_NEAR(loop.length_m, 2 * M_PI * kSimLoopRadius_m, 10);
    for (double d = 0; d < loop.length_m; d += loop.length_m / 17) {
        SimPosition p = sim_route_at(loop, d);
        // Turns the offset from the centre into metres, with 6371000 m as the earth's radius. A
        // degree of longitude shrinks with the cosine of the latitude; without that factor the
        // circle would look stretched from east to west.
        double north = (p.lat - kSimLoopLat) * M_PI / 180 * 6371000;
        double east = (p.lon - kSimLoopLon) * M_PI / 180 * 6371000 * std::cos(kSimLoopLat * M_PI / 180);
        // A position between two points lies on the chord, slightly inside the circle, which the 5
        // m allow for.
        EXPECT_NEAR(std::hypot(north, east), kSimLoopRadius_m, 5) << d;
    }
}
