// SPDX-License-Identifier: Apache-2.0
// The state file: per device file, by name and inode, the offset of the line
// end up to which the broker has acknowledged every message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char *kStateName = ".tracker_forward.state";
constexpr const char *kStateTempName = ".tracker_forward.state.tmp";
// First line of the file; a later format gets another.
constexpr const char *kStateHeader = "tracker_forward state 1";

struct state_entry {
    std::string name;
    uint64_t inode = 0;
    uint64_t offset = 0;
};

// Reads the state file at path into out. Returns true with out empty when
// there is no file; false with a reason in err when it cannot be read or a
// line is not "<inode> <offset> <name>".
bool state_read(const std::string &path, std::vector<state_entry> &out, std::string &err);

// Replaces the state file at path whole: writes temp_path, syncs it, renames it
// over path and syncs the folder, so after a crash the file is either the old
// or the new one. Returns 0, or the errno of the step that failed (the temporary
// file is then removed).
int state_write(const std::string &path, const std::string &temp_path, const std::vector<state_entry> &entries);
