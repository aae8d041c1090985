// SPDX-License-Identifier: Apache-2.0
// The data folder as the pages see it: the fleet's rows as tracker_fleet
// reads them, one device's row, its latest command answers, its track as
// tracker_export reads it, and the command file a page appends to.
#pragma once

#include "fleet.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// The tools' readers keep their buffers in static storage: one reading at
// a time goes through them.
extern std::mutex g_reader_mutex;

// 16 digits or capital hexadecimal letters, as the server names files.
bool valid_imei(std::string_view text);

// The rows of every device, as tracker_fleet reads them.
bool read_fleet(const std::string &dir, int64_t now, std::vector<fleet_row> &rows);

// One device's row, without the reports of the last day (0): what a live
// update needs, read from the tails of its files. False when no file of
// the device is there.
bool read_device(int dir_fd, const std::string &imei, fleet_row &row);

// Appends the row as a JSON object.
void row_json(std::string &out, const fleet_row &row, bool with_day_count);

// The last count lines of the device's command-output file, at most
// kResponseTail bytes of it read.
constexpr size_t kResponseTail = 16 * 1024;
std::vector<std::string> recent_responses(int dir_fd, const std::string &imei, size_t count);

// The device's fixes and events stamped after from and up to to (0: no
// end), from its rotated files and the live ones, as GeoJSON. False with
// the reason when it cannot be read or passes kMaxTrack bytes.
constexpr size_t kMaxTrack = 64 * 1024 * 1024;
bool read_track(const std::string &dir, const std::string &imei, uint64_t from, uint64_t to, std::string &out,
                std::string &why);

// The longest command line, its line end counted, that the server sends.
constexpr size_t kMaxCommandLine = 245;

// Why the text cannot be a command line, or empty when it can: the same
// rules the server applies to a line of the command file, so that what is
// accepted here is sent.
std::string command_refusal(std::string_view text);

// Appends text and a line end to the device's command file, in one write.
// False with the reason when the device has no files or the file cannot be
// written.
bool append_command(int dir_fd, const std::string &imei, std::string_view text, std::string &why);
