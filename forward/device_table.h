// SPDX-License-Identifier: Apache-2.0
// The device files the forwarder follows: per file its name, inode, read and
// acknowledged offsets, and the queue of files with lines waiting to be read.
#pragma once

#include "forward_state.h"
#include "report_line.h"

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

constexpr uint32_t kNoFile = UINT32_MAX;

struct device_file {
    std::string name;       // "<IMEI>.gps.txt" or "<IMEI>.event.txt", in the folder
    char imei[kImeiText] = {};
    report_kind kind = report_kind::location;
    std::string topic;      // <prefix>/<IMEI>/location or /event
    std::string last_topic; // <prefix>/<IMEI>/last, for a location file
    int fd = -1;            // open while the file is being read; closed when idle
    uint64_t inode = 0;     // 0 until first seen
    uint32_t generation = 0;  // bumped whenever the file is read again from its start
    uint64_t sent = 0;      // where reading goes on: just past the last line handled
    uint64_t acked = 0;     // line end up to which every message is acknowledged
    uint64_t last_seq = 0;  // its latest message in flight (0: none of this generation)
    bool queued = false;    // in the read queue
    bool detached = false;  // its name now belongs to another file: read to the end, then drop
    bool last_turn = false; // detached, and no new file came at its name in time: read once more, then drop
    bool gone = false;      // deleted or moved away and done with
    uint32_t waits_for = kNoFile;  // an older file of this name still read to its end: read after it
    uint32_t successor = kNoFile;  // the file that waits for this one
    bool skipping = false;  // inside an overlong line, looking for its end
    uint64_t skip_start = 0;  // where that line starts
    bool error_reported = false;
    int64_t last_read_ms = 0;
    // The latest position read, by the tracker's time, for the retained
    // message on last_topic: its time, its message, and whether that still
    // waits to be published.
    int64_t last_time = INT64_MIN;
    std::string last_payload;
    bool last_waiting = false;
};

struct device_table {
    std::vector<device_file> files;  // indices stay valid: entries are never removed
    std::unordered_map<std::string, uint32_t> by_name;  // the followed file of each name
    std::unordered_map<std::string, uint32_t> draining;  // a renamed file of each name, read to its end
    std::deque<uint32_t> queue;      // files with lines that may wait, in turn
    std::string topic_prefix;
    bool changed = false;            // something the state file holds has changed
};

// Puts the file at the end of the read queue unless it is there already.
void table_enqueue(device_table &t, uint32_t index);

// Reads the folder and follows every device file in it. A file the state
// names with the same inode resumes at its offset; any other starts at 0 (a
// replaced or shortened one with a line saying so). Files already followed
// are checked the same way, so this also serves after an inotify overflow.
void table_scan(device_table &t, const std::vector<state_entry> &state);

// Handles one directory event for name: mask is inotify's.
void table_event(device_table &t, const char *name, uint32_t mask);

// A rename in the folder, from one name to another (a rotation). A followed
// file renamed while its descriptor was closed is opened again under its new
// name, so the lines it holds that were not yet read are read to its end,
// before any line of a new file of the old name. Then handled as the
// rename's IN_MOVED_FROM.
void table_moved(device_table &t, const char *from, const char *to);

// The renamed file at index has been read to its end and closed: the file
// that took its name may be read now.
void table_drained(device_table &t, uint32_t index);

// Starts the file over from its first byte (new inode, or cut shorter), with a
// line saying why. Its descriptor is the caller's business.
void table_restart(device_table &t, device_file &f, uint64_t inode, const char *why);

// The state file's content: followed files with their acknowledged offsets.
std::vector<state_entry> table_state(const device_table &t);

// Closes the descriptors of files not read for idle_ms, so thousands of
// quiet trackers hold no descriptors. A renamed or removed file that no new
// file at its name followed within idle_ms is queued for a last read, after
// which it is dropped.
void table_close_idle(device_table &t, int64_t now_ms, int64_t idle_ms);
