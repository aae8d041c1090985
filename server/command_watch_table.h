// SPDX-License-Identifier: Apache-2.0
// The parent's record of which child serves which device and which inotify
// watch belongs to which command file: a plain structure whose functions say
// which children to wake, indexed by pid, by IMEI and by watch descriptor.
#pragma once

#include "device_names.h"

#include <cstdint>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

// An IMEI as the file names carry it, 16 upper-case hexadecimal digits,
// packed into the 64 bits it encodes.
using ImeiKey = uint64_t;
// False unless text starts with exactly 16 digits 0-9, A-F followed by end (len counts them).
bool imei_key(const char *text, size_t len, ImeiKey &key);
// The 16 digits and a NUL.
void imei_text(ImeiKey key, char out[kImeiText]);

struct WatchDevice {
    int wd = -1;                  // watch on its command file; -1 while the file does not exist
    std::vector<pid_t> children;  // children logged in as this device, oldest first
};

// Lives in the parent only, where allocating is harmless.
struct CommandWatchTable {
    std::unordered_map<ImeiKey, WatchDevice> devices;
    std::unordered_map<pid_t, ImeiKey> device_of;
    std::unordered_multimap<int, ImeiKey> devices_of_wd;  // hard links share a watch
};

using WakeList = std::vector<pid_t>;

// A child logged in as key (again, or as another device); the device's
// other children are in wake. Returns true when
// the device's file has no watch yet: add one and hand it to watch_table_set_wd.
// A child that moves to another device leaves the previous one: its other
// children are in wake, and old_wd is set to a watch nobody needs any more,
// else -1.
bool watch_table_add(CommandWatchTable &t, pid_t pid, ImeiKey key, int &old_wd, WakeList &wake);
void watch_table_set_wd(CommandWatchTable &t, ImeiKey key, int wd);
// The command file behind wd changed: the children of its device(s).
void watch_table_file_changed(const CommandWatchTable &t, int wd, WakeList &wake);
// A file named as key's command file appeared in the folder. Returns true
// when children serve that device: their list is in wake, and the caller
// watches the new file (watch_table_set_wd).
bool watch_table_file_appeared(CommandWatchTable &t, ImeiKey key, WakeList &wake);
// The kernel dropped watch wd (its file was removed).
void watch_table_watch_gone(CommandWatchTable &t, int wd);
// A child ended. The other children of its device are in wake: one of them
// may now take the device's commands over. Returns the watch to remove when
// no child of the device is left, else -1.
int watch_table_child_ended(CommandWatchTable &t, pid_t pid, WakeList &wake);
// Every registered child (events were lost).
void watch_table_all(const CommandWatchTable &t, WakeList &wake);
