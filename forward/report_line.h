// SPDX-License-Identifier: Apache-2.0
// A stored report line read back: its checks, the Unix time of its stamp, and
// the JSON message in the common location form that location apps take.
#pragma once

#include "device_names.h"
#include "report_lines.h"

// response: a command's answer (response_line.h), followed like the reports.
enum class report_kind { location, event, response };

// Room for the JSON of the longest valid line, the line itself included.
constexpr size_t kPayloadMax = 512;
constexpr size_t kImeiChars = kImeiDigits;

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
