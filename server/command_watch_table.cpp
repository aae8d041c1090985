// SPDX-License-Identifier: Apache-2.0
// The parent's table of devices, their children and their watches, and the
// children each event wakes.
#include "command_watch_table.h"

#include <algorithm>

// Keeps three maps in step: device to children and watch, pid to device, and watch descriptor to
// devices. Events add the pids to signal to a wake list that the caller works through. No inotify
// call is made here: a watch to create or remove is reported through the return value or old_wd,
// and after watch_table_add returns true the caller hands the new descriptor to
// watch_table_set_wd.
bool imei_key(const char *text, size_t len, ImeiKey &key)
{
    if (len != 16)
        return false;
    ImeiKey k = 0;
    for (size_t i = 0; i < 16; i++) {
        char ch = text[i];
        unsigned v;
        if (ch >= '0' && ch <= '9')
            v = static_cast<unsigned>(ch - '0');
        else if (ch >= 'A' && ch <= 'F')
            v = static_cast<unsigned>(ch - 'A' + 10);
        else
            return false;
        // The first digit ends up in the top four bits: "1A" gives 0x1, then 0x1A, and sixteen
        // digits fill the 64 bits exactly.
        k = (k << 4) | v;
    }
    // Written only once all digits have passed, so a refused text leaves the caller's key as it
    // was.
    key = k;
    return true;
}

void imei_text(ImeiKey key, char out[kImeiText])
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 15; i >= 0; i--) {
        out[i] = digits[key & 0xF];
        key >>= 4;
    }
    out[16] = '\0';
}

// Removes the one pair of wd and key; erasing by wd alone would also cut off other devices whose
// files are hard links to the same one.
static void unmap_wd(CommandWatchTable &t, int wd, ImeiKey key)
{
    auto range = t.devices_of_wd.equal_range(wd);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == key) {
            t.devices_of_wd.erase(it);
            return;
        }
}

// Drops pid from its device; returns the watch nobody needs any more, or -1.
static int leave_device(CommandWatchTable &t, pid_t pid, ImeiKey key, WakeList &wake)
{
    auto dev = t.devices.find(key);
    if (dev == t.devices.end())
        return -1;
    std::vector<pid_t> &kids = dev->second.children;
    kids.erase(std::remove(kids.begin(), kids.end(), pid), kids.end());
    if (!kids.empty()) {
        wake.insert(wake.end(), kids.begin(), kids.end());
        return -1;
    }
    // Copied out first, because the erase destroys the record that dev points to.
    int wd = dev->second.wd;
    t.devices.erase(dev);
    if (wd < 0)
        return -1;
    unmap_wd(t, wd, key);
    // With two devices on watch 7, the first to leave gets -1 here and the second gets 7, so a
    // shared watch outlives its first user.
    return t.devices_of_wd.count(wd) == 0 ? wd : -1;
}

bool watch_table_add(CommandWatchTable &t, pid_t pid, ImeiKey key, int &old_wd, WakeList &wake)
{
    old_wd = -1;
    auto known = t.device_of.find(pid);
    if (known != t.device_of.end()) {
        // A repeated login adds no second entry to children, but still asks for a watch if the
        // device has none.
        if (known->second == key)
            return t.devices[key].wd < 0;
        old_wd = leave_device(t, pid, known->second, wake);
    }
    t.device_of[pid] = key;
    WatchDevice &dev = t.devices[key];
    // The older children look at once: one whose state file was removed
    // holds a lock that no longer guards the device, and must learn that
    // a newer connection reads the file now.
    wake.insert(wake.end(), dev.children.begin(), dev.children.end());
    // Added after the wake list was filled, so the new child is not signalled for its own login.
    dev.children.push_back(pid);
    return dev.wd < 0;
}

void watch_table_set_wd(CommandWatchTable &t, ImeiKey key, int wd)
{
    auto dev = t.devices.find(key);
    // inotify gives the same descriptor for a file already watched; returning here keeps a second
    // identical pair out of devices_of_wd.
    if (dev == t.devices.end() || dev->second.wd == wd)
        return;
    if (dev->second.wd >= 0)
        unmap_wd(t, dev->second.wd, key);
    dev->second.wd = wd;
    if (wd >= 0)
        t.devices_of_wd.emplace(wd, key);
}

void watch_table_file_changed(const CommandWatchTable &t, int wd, WakeList &wake)
{
    auto range = t.devices_of_wd.equal_range(wd);
    for (auto it = range.first; it != range.second; ++it) {
        auto dev = t.devices.find(it->second);
        if (dev != t.devices.end())
            wake.insert(wake.end(), dev->second.children.begin(), dev->second.children.end());
    }
}

bool watch_table_file_appeared(CommandWatchTable &t, ImeiKey key, WakeList &wake)
{
    auto dev = t.devices.find(key);
    if (dev == t.devices.end())
        return false;
    wake.insert(wake.end(), dev->second.children.begin(), dev->second.children.end());
    return true;
}

void watch_table_watch_gone(CommandWatchTable &t, int wd)
{
    auto range = t.devices_of_wd.equal_range(wd);
    for (auto it = range.first; it != range.second; ++it) {
        auto dev = t.devices.find(it->second);
        if (dev != t.devices.end())
            dev->second.wd = -1;
    }
    // The devices keep their children with wd at -1, so a later login or a reappearing file leads
    // to a new watch.
    t.devices_of_wd.erase(wd);
}

int watch_table_child_ended(CommandWatchTable &t, pid_t pid, WakeList &wake)
{
    auto known = t.device_of.find(pid);
    if (known == t.device_of.end())
        return -1;
    ImeiKey key = known->second;
    t.device_of.erase(known);
    return leave_device(t, pid, key, wake);
}

void watch_table_all(const CommandWatchTable &t, WakeList &wake)
{
    // device_of holds each pid once, so no child is listed twice.
    for (const auto &entry : t.device_of)
        wake.push_back(entry.first);
}
