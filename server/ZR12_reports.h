// SPDX-License-Identifier: Apache-2.0
// The tracker's reports (location, alarm, status): decoded into lines of the
// location, event and diagnostic files.
#pragma once

#include <cstddef>
#include <cstdint>

struct Connection;
struct Inbound;

constexpr size_t kGpsInfoSize = 18;
constexpr size_t kStatusWordSize = 4;
constexpr size_t kReportRecordSize = 6 + 255;

void process_information_package(Connection &c, const Inbound &in, int64_t now);
// record: the report record, holding len data bytes from its start.
void print_gps_info(Connection &c, const uint8_t *record, size_t len, int64_t now);
void process_alarm(Connection &c, const uint8_t *record, size_t len, int64_t now);
void print_status_info(Connection &c, const uint8_t *status_info, int64_t now);
