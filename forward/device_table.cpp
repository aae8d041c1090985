// SPDX-License-Identifier: Apache-2.0
// Following the folder: the first scan, inotify's events, files that are new,
// replaced, cut shorter or gone.
#include "device_table.h"

#include "response_line.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A file the forwarder follows: a location or event file, or the answers
// to commands.
bool followed_name(const char *name, char *imei, report_kind &kind)
{
    if (device_file_name(name, imei, kind))
        return true;
    if (!response_file_name(name, imei))
        return false;
    kind = report_kind::response;
    return true;
}

// Adds an entry for name (a device file name) and makes it the followed file
// of that name. Returns its index.
uint32_t add_file(device_table &t, const char *name, const char *imei, report_kind kind, uint64_t inode)
{
    device_file f;
    f.name = name;
    memcpy(f.imei, imei, sizeof f.imei);
    f.kind = kind;
    f.topic = t.topic_prefix + "/" + imei +
              (kind == report_kind::location ? "/location" : kind == report_kind::event ? "/event" : "/response");
    if (kind == report_kind::location)
        f.last_topic = t.topic_prefix + "/" + imei + "/last";
    f.inode = inode;
    auto older = t.draining.find(name);
    if (older != t.draining.end())
        f.waits_for = older->second;
    t.files.push_back(std::move(f));
    uint32_t index = static_cast<uint32_t>(t.files.size() - 1);
    if (older != t.draining.end()) {
        // The writer makes the new file after its last line to the old one:
        // the old one is read to its end once more, then this one.
        t.files[older->second].successor = index;
        table_enqueue(t, older->second);
        t.draining.erase(older);
    }
    t.by_name[name] = index;
    t.changed = true;
    return index;
}

// The file of that name no longer lies in the folder. One still open is read
// to its end through its descriptor; the rest of it is out of reach.
void let_go(device_table &t, uint32_t index)
{
    device_file &f = t.files[index];
    t.by_name.erase(f.name);
    t.changed = true;
    if (f.fd >= 0) {
        f.detached = true;
        t.draining[f.name] = index;
        table_enqueue(t, index);
    } else {
        f.gone = true;
    }
}

// The file now at name, as stat sees it: followed, replaced or new.
void look_at(device_table &t, const char *name, const std::vector<state_entry> *state)
{
    char imei[kImeiText];
    report_kind kind;
    if (!followed_name(name, imei, kind))
        return;
    struct stat st;
    if (lstat(name, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    uint64_t inode = st.st_ino;
    auto it = t.by_name.find(name);
    if (it != t.by_name.end()) {
        device_file &f = t.files[it->second];
        if (f.inode != inode) {
            // Another file under the same name: the old one, if still open,
            // is read to its end apart from the new one.
            if (f.fd >= 0) {
                let_go(t, it->second);
                uint32_t index = add_file(t, name, imei, kind, inode);
                printf("Reading %s from its start: replaced by another file\n", name);
                table_enqueue(t, index);
                return;
            }
            table_restart(t, f, inode, "replaced by another file");
        } else if (static_cast<uint64_t>(st.st_size) < f.sent) {
            table_restart(t, f, inode, "cut shorter");
        }
        table_enqueue(t, it->second);
        return;
    }
    uint32_t index = add_file(t, name, imei, kind, inode);
    device_file &f = t.files[index];
    if (state != nullptr) {
        for (const state_entry &e : *state) {
            if (e.name != name)
                continue;
            if (e.inode != inode)
                printf("Reading %s from its start: replaced by another file\n", name);
            else if (e.offset > static_cast<uint64_t>(st.st_size))
                printf("Reading %s from its start: cut shorter\n", name);
            else
                f.sent = f.acked = e.offset;
            break;
        }
    }
    table_enqueue(t, index);
}

} // namespace

void table_enqueue(device_table &t, uint32_t index)
{
    device_file &f = t.files[index];
    if (f.queued || f.gone)
        return;
    f.queued = true;
    t.queue.push_back(index);
}

void table_restart(device_table &t, device_file &f, uint64_t inode, const char *why)
{
    printf("Reading %s from its start: %s\n", f.name.c_str(), why);
    f.inode = inode;
    f.generation++;
    f.sent = f.acked = 0;
    f.last_seq = 0;
    f.skipping = false;
    t.changed = true;
}

void table_scan(device_table &t, const std::vector<state_entry> &state)
{
    DIR *dir = opendir(".");
    if (dir == nullptr) {
        fprintf(stderr, "Cannot read the folder: %s\n", strerror(errno));
        return;
    }
    std::vector<std::string> present;
    while (dirent *e = readdir(dir)) {
        look_at(t, e->d_name, &state);
        present.push_back(e->d_name);
    }
    closedir(dir);
    // Followed files that the folder no longer has (after an overflow).
    std::unordered_map<std::string, bool> seen;
    for (const std::string &name : present)
        seen[name] = true;
    std::vector<uint32_t> missing;
    for (const auto &[name, index] : t.by_name)
        if (seen.find(name) == seen.end())
            missing.push_back(index);
    for (uint32_t index : missing)
        let_go(t, index);
}

void table_event(device_table &t, const char *name, uint32_t mask)
{
    auto it = t.by_name.find(name);
    if (mask & (IN_DELETE | IN_MOVED_FROM)) {
        if (it != t.by_name.end())
            let_go(t, it->second);
        return;
    }
    if ((mask & IN_MODIFY) && it != t.by_name.end()) {
        table_enqueue(t, it->second);
        return;
    }
    // Created, moved in, or written to before it was seen.
    look_at(t, name, nullptr);
}

void table_moved(device_table &t, const char *from, const char *to)
{
    auto it = t.by_name.find(from);
    if (it == t.by_name.end()) {
        // Made and renamed before its creation was handled: all of it is new.
        char imei[kImeiText];
        report_kind kind;
        struct stat st;
        if (!followed_name(from, imei, kind))
            return;
        int fd = open(to, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return;
        }
        uint32_t index = add_file(t, from, imei, kind, st.st_ino);
        t.files[index].fd = fd;
        let_go(t, index);
        return;
    }
    device_file &f = t.files[it->second];
    if (f.fd < 0) {
        int fd = open(to, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_ino) == f.inode)
            f.fd = fd;
        else if (fd >= 0)
            close(fd);
    }
    table_event(t, from, IN_MOVED_FROM);
}

void table_drained(device_table &t, uint32_t index)
{
    const device_file &f = t.files[index];
    auto d = t.draining.find(f.name);
    if (d != t.draining.end() && d->second == index)
        t.draining.erase(d);
    if (f.successor != kNoFile)
        table_enqueue(t, f.successor);
}

std::vector<state_entry> table_state(const device_table &t)
{
    std::vector<state_entry> out;
    out.reserve(t.by_name.size());
    for (const device_file &f : t.files)
        if (!f.gone && !f.detached)
            out.push_back(state_entry{f.name, f.inode, f.acked});
    return out;
}

void table_close_idle(device_table &t, int64_t now_ms, int64_t idle_ms)
{
    for (uint32_t index = 0; index < t.files.size(); index++) {
        device_file &f = t.files[index];
        if (f.fd < 0 || f.queued || now_ms - f.last_read_ms < idle_ms)
            continue;
        if (!f.detached) {
            close(f.fd);
            f.fd = -1;
        } else if (f.successor == kNoFile) {
            // Renamed or removed, and no file came at its name since (a
            // tracker that stopped reporting): no writer can still be
            // appending to it after so long.
            f.last_turn = true;
            table_enqueue(t, index);
        }
    }
}
