// SPDX-License-Identifier: Apache-2.0
// The road the simulated trackers drive: points read from a GPX or CSV file,
// or a generated loop around a point, driven round and round.
#pragma once

#include <cstddef>
#include <vector>

struct SimRoutePoint {
    double lat, lon;  // degrees
    double along_m;   // distance from the first point along the route
};

// The last point leads back to the first, so a route is a closed loop of
// length_m metres. Loaded once at start-up; read only afterwards.
struct SimRoute {
    std::vector<SimRoutePoint> points;
    double length_m = 0;
};

constexpr size_t kSimRouteFileMax = 64u << 20;   // bytes of a route file
constexpr double kSimLoopLat = 44.444444;        // centre of the generated loop
constexpr double kSimLoopLon = 55.555556;
constexpr double kSimLoopRadius_m = 1500;
constexpr int kSimLoopPoints = 72;

// Reads a route file: GPX (track, route or way points) when its first
// non-blank character is '<', else CSV (latitude,longitude per line; a first
// line that is no pair of numbers is taken as a header; blank lines and lines
// starting with '#' are skipped). Returns false with the reason in err.
bool sim_route_load(const char *path, SimRoute &out, char *err, size_t err_size);
// Parses route text as sim_route_load does; name is used in messages only.
bool sim_route_parse(const char *text, size_t len, const char *name, SimRoute &out, char *err, size_t err_size);
// A circle of `points` points of the given radius around (lat, lon).
void sim_route_loop(SimRoute &out, double lat, double lon, double radius_m, int points);

struct SimPosition {
    double lat, lon;
    unsigned course;  // degrees clockwise from north, 0 to 359
};
// Where a tracker stands after driving distance_m from the first point,
// interpolated on the segment it is on.
SimPosition sim_route_at(const SimRoute &route, double distance_m);
