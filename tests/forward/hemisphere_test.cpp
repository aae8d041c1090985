// SPDX-License-Identifier: Apache-2.0
// A position in every hemisphere, end to end: tracker_sim drives a route
// through New York (north, west) and one through Sydney (south, east)
// against the real tracker_server; the stored lines lie on the routes,
// tracker_export's GPX validates and its GeoJSON holds the stored
// coordinates, and tracker_forward publishes them to a real mosquitto with
// the same signs.
#include "forward_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace fwtest;
using nlohmann::json;
using tracker::ServerOptions;
using tracker::ServerProcess;

namespace {

constexpr int kWaitMs = 30000;  // generous: the sanitizer build is slow
constexpr double kToleranceM = 10;
constexpr double kEarthRadiusM = 6371008.8;

struct point {
    double lat, lon;
};

struct city {
    const char *name;
    const char *imei_base;  // the simulator's one tracker gets this IMEI
    std::vector<point> route;
    bool south, west;
};

// Times Square to a few blocks north-east; the Opera House along Circular
// Quay. The simulator drives them as closed loops.
const city kCities[] = {
    {"New York", "0350000000000100", {{40.7580, -73.9855}, {40.7614, -73.9776}, {40.7650, -73.9800}}, false, true},
    {"Sydney", "0350000000000200", {{-33.8568, 151.2153}, {-33.8610, 151.2110}, {-33.8590, 151.2080}}, true, false},
};

// Distance from p to the segment a-b, on a local flat projection (the
// routes are a few hundred metres long).
double segment_distance_m(point p, point a, point b)
{
    double k = M_PI / 180 * kEarthRadiusM;
    double c = std::cos(a.lat * M_PI / 180);
    double bx = (b.lon - a.lon) * c * k, by = (b.lat - a.lat) * k;
    double px = (p.lon - a.lon) * c * k, py = (p.lat - a.lat) * k;
    double len2 = bx * bx + by * by;
    double t = len2 > 0 ? std::clamp((px * bx + py * by) / len2, 0.0, 1.0) : 0;
    return std::hypot(px - t * bx, py - t * by);
}

double route_distance_m(point p, const std::vector<point> &route)
{
    double best = 1e12;
    for (size_t i = 0; i < route.size(); i++)
        best = std::min(best, segment_distance_m(p, route[i], route[(i + 1) % route.size()]));
    return best;
}

std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        parts.push_back(part);
    return parts;
}

// Runs a program with its output in out, its stderr in err; its exit status.
int run(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out, const std::string &err)
{
    Child c;
    c.start(argv, {}, cwd, out, err);
    return c.wait_exit(kWaitMs).value_or(-1);
}

std::string gpx_schema()
{
    struct stat st;
    for (const char *p : {"/usr/local/share/xml/schema/gpx/gpx-1.1.xsd",
                          "/usr/share/pytrainer/schemas/Topografix_gpx11.xsd"})
        if (stat(p, &st) == 0)
            return p;
    return "";
}

} // namespace

TEST(Hemispheres, SimulatedRoutesAreStoredExportedAndForwardedWhereTheyAre)
{
    TempDir root("hemispheres");
    ServerProcess server;
    std::vector<std::string> lines_of_city[2];
    for (int i = 0; i < 2; i++) {
        const city &c = kCities[i];
        std::string route_path = root / (std::string("route") + std::to_string(i) + ".csv");
        std::string route = "latitude,longitude\n";
        for (const point &p : c.route)
            route += std::to_string(p.lat) + "," + std::to_string(p.lon) + "\n";
        write_file(route_path, route);
        int status = run({TRACKER_SIM_PATH, "--port", std::to_string(server.port()), "--trackers", "1", "--interval",
                          "0.2", "--duration", "2", "--route", route_path, "--imei-base", c.imei_base},
                         root.path(), root / "sim.out", root / "sim.err");
        ASSERT_EQ(status, 0) << read_file(root / "sim.err");
    }
    for (int i = 0; i < 2; i++) {
        const city &c = kCities[i];
        SCOPED_TRACE(c.name);
        std::string gps = std::string(c.imei_base) + ".gps.txt";
        // The server stores what the simulator sent before it closed; each
        // line is whole once its end is there.
        ASSERT_TRUE(wait_until([&] { return split(server.read_file(gps), '\n').size() >= 3; }, kWaitMs));
        std::string text = server.read_file(gps);
        for (const std::string &line : split(text, '\n')) {
            std::vector<std::string> f = split(line, ',');
            ASSERT_EQ(f.size(), 7u) << line;
            point p{std::stod(f[1]), std::stod(f[2])};
            EXPECT_EQ(f[1][0] == '-', c.south) << line;
            EXPECT_EQ(f[2][0] == '-', c.west) << line;
            EXPECT_LE(route_distance_m(p, c.route), kToleranceM) << line;
            lines_of_city[i].push_back(line);
        }

        // GPX that validates against GPX 1.1.
        std::string gpx = root / (std::to_string(i) + ".gpx");
        ASSERT_EQ(run({TRACKER_EXPORT_PATH, "--format", "gpx", server.path(gps)}, root.path(), gpx, root / "x.err"), 0)
            << read_file(root / "x.err");
        std::string schema = gpx_schema();
        if (schema.empty()) {
            printf("no GPX 1.1 schema installed (.ci/run puts it in place): GPX not validated\n");
        } else {
            std::string out = root / "xmllint.out";
            EXPECT_EQ(run({"/usr/bin/xmllint", "--noout", "--nonet", "--schema", schema, gpx}, root.path(), out, out),
                      0)
                << read_file(out);
        }
        EXPECT_NE(read_file(gpx).find(c.west ? "lon=\"-" : "lat=\"-"), std::string::npos);

        // GeoJSON whose coordinates are the stored ones, longitude first.
        std::string geojson = root / (std::to_string(i) + ".geojson");
        ASSERT_EQ(run({TRACKER_EXPORT_PATH, "--format", "geojson", server.path(gps)}, root.path(), geojson,
                      root / "x.err"),
                  0);
        json doc = json::parse(read_file(geojson));
        std::vector<std::string> exported;
        for (const json &feature : doc["features"]) {
            json coordinates = feature["geometry"]["coordinates"];
            if (feature["geometry"]["type"] == "Point")
                coordinates = json::array({coordinates});
            for (const json &xy : coordinates)
                exported.push_back(xy[1].dump() + "," + xy[0].dump());
        }
        ASSERT_EQ(exported.size(), lines_of_city[i].size());
        for (size_t k = 0; k < exported.size(); k++) {
            std::vector<std::string> f = split(lines_of_city[i][k], ',');
            EXPECT_EQ(json::parse(exported[k].substr(0, exported[k].find(','))).get<double>(), std::stod(f[1]));
            EXPECT_EQ(json::parse(exported[k].substr(exported[k].find(',') + 1)).get<double>(), std::stod(f[2]));
        }
    }

    // Forwarded with the same signs and values: the stored lines of both
    // trackers, each message's lat and lon those of its line.
    Broker broker(root / "broker");
    broker.start();
    SubscriberOptions options;
    options.client_id = "hemisphere-sub";
    options.persistent = false;
    Subscriber sub(broker.port(), "trackers/+/location", options);
    ASSERT_TRUE(sub.wait_subscribed());
    Forwarder fw(server.dir(), root.path(), broker.port());
    fw.start();
    size_t total = lines_of_city[0].size() + lines_of_city[1].size();
    ASSERT_TRUE(sub.wait_count(total, kWaitMs)) << fw.err();
    size_t checked = 0;
    for (const Message &m : sub.messages()) {
        json msg = json::parse(m.payload);
        std::vector<std::string> f = split(msg["line"].get<std::string>(), ',');
        int i = m.topic.find(kCities[0].imei_base) != std::string::npos ? 0 : 1;
        SCOPED_TRACE(m.payload);
        EXPECT_EQ(msg["lat"].get<double>(), std::stod(f[1]));
        EXPECT_EQ(msg["lon"].get<double>(), std::stod(f[2]));
        EXPECT_EQ(msg["lat"].get<double>() < 0, kCities[i].south);
        EXPECT_EQ(msg["lon"].get<double>() < 0, kCities[i].west);
        EXPECT_TRUE(msg.contains("vel") && msg.contains("cog"));
        checked++;
    }
    EXPECT_EQ(checked, total);
}
