// SPDX-License-Identifier: Apache-2.0
// The rotated siblings of a device file: the files that logrotate (or an
// operator) renamed away from its name, with the date of the rotation in
// their names, plain or compressed with gzip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A rotated file holds lines written before its rotation, and a report's
// stamp is the tracker's time, which may run ahead of the server's clock; a
// name with the day only is read in the server's local time. A file is left
// out of a range only when its rotation lies this much before the range.
constexpr int64_t kRotationSlack = 86400;

struct rotated_file {
    std::string path;
    int64_t rotated_at = 0;   // latest time the rotation can have happened (seconds since the epoch)
    bool compressed = false;  // ends in .gz
};

/* rotated_files.cpp */

// The siblings of live_path in its folder, oldest first: names that are
// live_path's name followed by "-YYYYMMDD", optionally "HH", optionally "-"
// and the rotation's time in seconds since the epoch (logrotate's dateext
// with a dateformat of -%Y%m%d, -%Y%m%d%H or -%Y%m%d-%s), then optionally
// ".gz". Files that were rotated too early to hold a stamp after from are
// left out.
std::vector<rotated_file> find_rotated(const std::string &live_path, uint64_t from);

// Opens a rotated file for reading: a plain one as it is, a compressed one
// as a decompressed copy in memory. Returns the descriptor of a seekable
// file and its size, or -1 after a line on standard error that names path.
int open_rotated(const rotated_file &f, uint64_t &size);
