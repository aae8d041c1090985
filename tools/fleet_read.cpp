// SPDX-License-Identifier: Apache-2.0
// Reading one row per device: the folder listed once, each file stat'ed,
// then the tails of the location and event files, the status file, and the
// presence file with its lock. Every file is opened without following a
// link and without waiting, and never locked, so a file that a server is
// writing, or a FIFO put in a file's place, costs no wait.
#include "fleet.h"

#include "presence_record.h"

#include "device_names.h"
#include "sift_search.h"
#include "sift_stamp.h"
#include "track_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kGps = static_cast<int>(device_file_kind::location);
constexpr int kEvent = static_cast<int>(device_file_kind::event);
constexpr int kStatus = static_cast<int>(device_file_kind::status);
constexpr int kPresence = static_cast<int>(device_file_kind::presence);
constexpr int kKinds = kDeviceFileKinds;
// What the server writes as a tracker talks to it; the command file is the
// operators', and its offset file changes when they write it.
constexpr bool kTellsLastSeen[kKinds] = {true, true, true, true, true, false, false, true};

struct found {
    fleet_row row;
    bool has[kKinds] = {};
    uint64_t size[kKinds] = {};
};

// The name of a device's file, of the given kind.
std::string file_name(const fleet_row &row, int kind)
{
    return row.imei + device_file_suffix(static_cast<device_file_kind>(kind));
}

// A file that the listing found regular, opened for reading; -1 when it
// cannot be. Should something else have taken its name since, the open
// neither follows a link nor waits for a FIFO's writer, and a read of such
// a thing returns at once: no second look is needed.
int open_plain(int dir, const std::string &name)
{
    return openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// The last whole line of the file's first size bytes, without its line end:
// a line still being written, without its end yet, is not taken. False when
// there is none within the tail.
bool last_line(int fd, uint64_t size, std::string &line)
{
    char buf[kTailBytes];
    uint64_t from = size > sizeof buf ? size - sizeof buf : 0;
    ssize_t n = pread(fd, buf, static_cast<size_t>(size - from), static_cast<off_t>(from));
    if (n <= 0)
        return false;
    size_t end = static_cast<size_t>(n);
    while (end > 0 && buf[end - 1] != '\n')
        end--;
    if (end == 0)
        return false;
    size_t stop = end - 1;  // the line end
    while (stop > 0 && buf[stop - 1] == '\r')
        stop--;
    size_t start = stop;
    while (start > 0 && buf[start - 1] != '\n')
        start--;
    if (start == 0 && from > 0)
        return false;  // longer than the tail: no line the server writes
    line.assign(buf + start, stop - start);
    return true;
}

uint64_t count_in_file(int fd, const std::string &name, uint64_t size, int64_t after, int64_t last_time);

void read_location(int dir, found &f, int64_t now, bool count_day)
{
    fleet_row &row = f.row;
    int fd = open_plain(dir, file_name(row, kGps));
    if (fd < 0)
        return;
    std::string line;
    track_fix fix;
    if (last_line(fd, f.size[kGps], line) &&
        parse_fix(line.c_str(), line.size(), false, fix) != line_check::unparsed) {
        row.report_time = parse_date(line.c_str(), line.size());
        row.latitude.assign(fix.lat.p, fix.lat.n);
        row.longitude.assign(fix.lon.p, fix.lon.n);
    }
    if (count_day)
        row.reports_24h = count_in_file(fd, file_name(row, kGps), f.size[kGps], now - kDaySeconds, row.report_time);
    close(fd);
}

void read_event(int dir, found &f)
{
    fleet_row &row = f.row;
    int fd = open_plain(dir, file_name(row, kEvent));
    if (fd < 0)
        return;
    std::string line;
    track_event event;
    if (last_line(fd, f.size[kEvent], line) &&
        parse_event(line.c_str(), line.size(), false, event) != line_check::unparsed) {
        row.event_time = parse_date(line.c_str(), line.size());
        row.event_kind.assign(event.kind.p, event.kind.n);
    }
    close(fd);
}

void read_status_file(int dir, found &f)
{
    fleet_row &row = f.row;
    int fd = open_plain(dir, file_name(row, kStatus));
    if (fd < 0)
        return;
    char buf[kTailBytes];
    ssize_t n = pread(fd, buf, std::min<size_t>(sizeof buf, f.size[kStatus] + 1), 0);
    close(fd);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r'))
        len--;
    row.status.assign(buf, len);
    for (char &ch : row.status)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
            ch = ' ';  // one row per device, whatever the tracker answered
    row.has_status = true;
}

// The presence file's lock, tested without being taken: a process that
// holds it serves the device now. Its text tells since when and from where.
void read_presence(int dir, found &f)
{
    fleet_row &row = f.row;
    int fd = open_plain(dir, file_name(row, kPresence));
    if (fd < 0)
        return;
    row.online = presence_held(fd);
    char buf[kPresenceTextMax];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    if (n <= 0)
        return;
    presence_record rec;
    presence_parse(buf, static_cast<size_t>(n), rec);
    row.since = rec.since;
    row.address = rec.address;
    row.port = rec.port;
    if (row.online)
        row.pid = rec.pid;
}

// What the listing tells of one of the device's files.
void note_file(found &f, const char *imei, device_file_kind of, const struct stat &st)
{
    int kind = static_cast<int>(of);
    f.row.imei = imei;
    f.has[kind] = true;
    f.size[kind] = static_cast<uint64_t>(st.st_size);
    f.row.bytes += static_cast<uint64_t>(st.st_size);
    if (kTellsLastSeen[kind])
        f.row.last_seen = std::max<int64_t>(f.row.last_seen, st.st_mtime);
    if (kind == kGps)
        f.row.report_stored = st.st_mtime;
}

void read_files(int dir, found &f, int64_t now, bool count_day)
{
    if (f.has[kPresence])
        read_presence(dir, f);
    if (f.has[kGps])
        read_location(dir, f, now, count_day);
    if (f.has[kEvent])
        read_event(dir, f);
    if (f.has[kStatus])
        read_status_file(dir, f);
}

sift_reader g_probe;
sift_reader g_scan;

uint64_t count_in_file(int fd, const std::string &name, uint64_t size, int64_t after, int64_t last_time)
{
    return count_after(fd, name.c_str(), size, after, last_time);
}

} // namespace

uint64_t count_after(int fd, const char *name, uint64_t size, int64_t after, int64_t last_time)
{
    sift_file file;
    file.fd = fd;
    file.name = name;
    file.seekable = true;
    file.size = size;
    // A probe needs a line or two, some 100 bytes: small reads keep the
    // bytes of the search low.
    reader_open(g_probe, file, kProbeBlock, kProbeRead);
    reader_open(g_scan, file, kScanBuffer, kScanBuffer);
    const uint64_t target = static_cast<uint64_t>(after);
    // Probes back from the end until one finds a line not after the start
    // of the day: the day lies behind it, and the binary search narrows
    // down between it and the probe before. Each probe goes back as far as
    // the stamps of the part behind it say the day reaches, with a margin,
    // and at least twice as far as the one before. So only the last day's
    // bytes and a few probes before them are read, however long the history.
    uint64_t high = file.size, from = 0;
    uint64_t back = std::min<uint64_t>(kFirstStep, file.size);
    for (;;) {
        if (back >= file.size) {
            if (find_start(g_probe, target, from) != read_status::line)
                return 0;
            break;
        }
        uint64_t at = file.size - back;
        probe_result probe;
        read_status st = read_date_forwards(g_probe, at, high, probe);
        if (st == read_status::error)
            return 0;
        if (probe.found && static_cast<uint64_t>(probe.time) <= target) {
            // Where little lies between, reading it costs less than the
            // binary search's probes would.
            from = probe.next;
            if (high - from > kScanRatherThanSeek &&
                binary_seek(g_probe, probe.next, high, target, from) != read_status::line)
                return 0;
            break;
        }
        uint64_t next = back * 2;
        if (probe.found && last_time > probe.time && last_time > after) {
            double bytes_per_second = static_cast<double>(back) / static_cast<double>(last_time - probe.time);
            double reach = bytes_per_second * static_cast<double>(last_time - after) * kReachMargin;
            if (reach > static_cast<double>(next))
                next = reach < static_cast<double>(file.size) ? static_cast<uint64_t>(reach) : file.size;
        }
        high = at;
        back = next;
    }
    reader_seek(g_scan, from);
    uint64_t count = 0;
    for (;;) {
        sift_line line;
        if (next_line(g_scan, line) != read_status::line)
            break;
        if (line.time != 0 && static_cast<uint64_t>(line.time) > target)
            count++;
        if (pass_line(g_scan, line) != read_status::line)
            break;
    }
    return count;
}

bool fleet_read_device(int dir, const char *imei, fleet_row &row)
{
    found f;
    bool any = false;
    for (int k = 0; k < kDeviceFileKinds; k++) {
        device_file_kind of = static_cast<device_file_kind>(k);
        std::string name = std::string(imei) + device_file_suffix(of);
        struct stat st;
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        note_file(f, imei, of, st);
        any = true;
    }
    if (any)
        read_files(dir, f, 0, false);
    row = std::move(f.row);
    return any;
}

bool fleet_read(const char *dir_name, int64_t now, std::vector<fleet_row> &rows)
{
    int dir = open(dir_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = dir >= 0 ? fdopendir(dup(dir)) : nullptr;
    if (d == nullptr) {
        fprintf(stderr, "tracker_fleet: %s: %s\n", dir_name, strerror(errno));
        if (dir >= 0)
            close(dir);
        return false;
    }
    std::map<std::string, found> devices;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        char imei[kImeiText];
        device_file_kind of;
        if (!device_file_of(name, imei, of))
            continue;
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        note_file(devices[imei], imei, of, st);
    }
    closedir(d);
    rows.clear();
    rows.reserve(devices.size());
    for (auto &[imei, f] : devices) {
        read_files(dir, f, now, true);
        rows.push_back(std::move(f.row));
    }
    close(dir);
    return true;
}
