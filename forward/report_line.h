// SPDX-License-Identifier: Apache-2.0
// A stored report line read back: its checks, the Unix time of its stamp, and
// the JSON message in the common location form that location apps take.
#pragma once

#include <cstddef>
#include <cstdint>

// response: a command's answer (response_line.h), followed like the reports.
enum class report_kind { location, event, response };

// The longest line the server can write is well under this (a location line
// with five-digit year and three-digit fields is about 80 bytes); anything
// longer is not a report.
constexpr size_t kReportLineMax = 128;
// Room for the JSON of the longest valid line, the line itself included.
constexpr size_t kPayloadMax = 512;
constexpr size_t kImeiChars = 16;

// Reads "YYYY-MM-DDTHH:MM:SSZ" (a year of four or more digits, the others of
// two or three) as UTC. Returns false when the text is no such stamp or names
// no real date and time of day (month 13, 30 February, hour 24).
bool report_stamp_time(const char *s, size_t len, int64_t &out);

// Writes the message for one line (without its line end) of a device's
// location or event file into out, NUL-terminated. Returns its length, or 0
// when the line is not a valid report of that kind.
//
//   {"_type":"location","tid":"EF","lat":44.444443,"lon":55.555557,
//    "tst":1714979289,"vel":60,"cog":332,"raw":[60,197,21,76],
//    "line":"2024-05-06T07:08:09Z,..."}
//
// vel is the speed in km/h, cog the course in degrees (left out when the
// word holds none past 359). An event line gives one raw field, adds "event"
// after "tst", and has a vel but no cog.
size_t report_to_json(report_kind kind, const char *imei, const char *line, size_t len, char *out,
                      size_t out_size);

// True when name is "<16 upper-case hex digits>.gps.txt" or ".event.txt"; then
// imei (17 characters with the NUL) and kind are filled.
bool device_file_name(const char *name, char *imei, report_kind &kind);
