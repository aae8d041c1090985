// SPDX-License-Identifier: Apache-2.0
// The data folder as the pages see it: the fleet's rows as tracker_fleet
// reads them, one device's row, its latest command answers, its track as
// tracker_export reads it, and the command file a page appends to.
#pragma once

#include "fleet.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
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

// The fleet's rows as /api/devices sends them, kept between requests: a
// device's row is read again only once the folder's watch has seen one of
// its files change (or its presence lock go), and the whole fleet once the
// rows are kFleetReread seconds old, for the counts of the last day, which
// move with the clock alone, and the devices whose files were removed. A
// page thus costs the reading of what changed, not of 10,000 devices.
constexpr int64_t kFleetReread = 60;

class fleet_cache {
public:
    // A file of the device changed.
    void changed(const std::string &imei);
    // Changes may have been missed (the watch's queue overflowed): the next
    // request reads everything.
    void all_changed();
    // Rows read as of now, for the watch to start from.
    void fill(const std::vector<fleet_row> &rows, int64_t now);
    // The rows' JSON objects, comma-separated, fresh as of now. False when
    // the folder cannot be read.
    bool rows(const std::string &dir, int dir_fd, int64_t now, std::string &out);

private:
    void fill_locked(const std::vector<fleet_row> &rows, int64_t now);
    std::mutex mutex_;
    std::map<std::string, std::string> rows_;  // by IMEI
    std::set<std::string> changed_;
    bool all_ = true;
    int64_t read_at_ = 0;
    std::string joined_;  // rows_ joined, when valid
    bool joined_valid_ = false;
};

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
