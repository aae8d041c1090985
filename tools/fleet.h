// SPDX-License-Identifier: Apache-2.0
// tracker_fleet: one row per device of a data folder, read from the device
// files' tails, the presence file and its lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr int64_t kDaySeconds = 86400;
// The tail read for a file's last line: a location or event line is some 70
// bytes, a status text at most a few hundred.
constexpr size_t kTailBytes = 4096;
// The first probe of the search for the last day lies this far before the
// end (the tail read for the last line, so it is in the cache); each further
// one where the stamps say the day begins, with a margin.
constexpr uint64_t kFirstStep = kTailBytes;
constexpr double kReachMargin = 1.25;
// Below this many bytes between the last probe before the day and the one
// after its start, the lines are read rather than searched.
constexpr uint64_t kScanRatherThanSeek = 32 * 1024;
// Each probe of the date search reads this much at a time.
constexpr size_t kProbeRead = 1024;

struct fleet_row {
    std::string imei;
    bool online = false;       // a process holds the presence file's lock
    int64_t since = 0;         // start of the connection the presence file tells of; 0: none
    std::string address;       // the tracker's own address then; empty: unknown
    unsigned port = 0;
    long pid = 0;              // the process serving it (online only)
    int64_t last_seen = 0;     // latest change to any of its files; 0: none
    int64_t report_time = 0;   // the last location line's stamp; 0: none
    int64_t report_stored = 0; // when the location file last changed; 0: none
    std::string latitude, longitude;  // as written in that line
    int64_t event_time = 0;    // the last event line's stamp; 0: none
    std::string event_kind;
    std::string status;        // the status file's text, control bytes as blanks
    bool has_status = false;
    uint64_t reports_24h = 0;  // location lines stamped in the last day
    uint64_t bytes = 0;        // the sizes of its files added up
};

/* fleet_read.cpp */

// Rows for every device with a file in dir, in IMEI order, as of now.
// Returns false after a line on standard error when dir cannot be read.
bool fleet_read(const char *dir, int64_t now, std::vector<fleet_row> &rows);
// The row of one device (imei: its 16 digits) in the folder open at dir, as
// fleet_read makes it as of now; without reports_24h when now is 0, which
// reads back through a day of reports. False when the device has no file
// there.
bool fleet_read_device(int dir, const char *imei, fleet_row &row, int64_t now = 0);
// The location lines among the first size bytes of fd stamped after after: the start found by the
// date search from the file's end backwards, then the lines from there
// counted. last_time is the last line's stamp (0: unknown), which tells how
// far back the first probes should go. Exact for a file whose stamps do not
// decrease.
uint64_t count_after(int fd, const char *name, uint64_t size, int64_t after, int64_t last_time);

/* fleet_print.cpp */

std::string stamp_text(int64_t t);  // 2024-05-06T07:08:09Z, or "-" for 0
void print_table(const std::vector<fleet_row> &rows, std::string &out);
void print_json(const std::vector<fleet_row> &rows, std::string &out);
void print_prometheus(const std::vector<fleet_row> &rows, std::string &out);
// A duration such as 90, 90s, 15m, 2h or 7d, in seconds; false when it is
// none or out of range.
bool parse_duration(const char *text, int64_t &seconds);
