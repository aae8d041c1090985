// SPDX-License-Identifier: Apache-2.0
// Reading one row per device: the folder listed once, each file stat'ed,
// then the tails of the location and event files, the status file, and the
// presence file with its lock. Every file is opened without following a
// link and without waiting, and never locked, so a file that a server is
// writing, or a FIFO put in a file's place, costs no wait.
#include "fleet.h"

#include "presence_record.h"

#include "device_names.h"
#include "sift_reader.h"
#include "sift_search.h"
#include "sift_stamp.h"
#include "track_line.h"
#include "utc_stamp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <vector>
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

// The descriptors of the files read, closed a run of neighbours at a time
// (close_range) rather than one by one: the fleet's reading spends most of its
// time in system calls. Only numbers this reader opened and still holds are
// closed, so a thread that opens files meanwhile keeps its own.
struct fd_batch {
    static constexpr size_t kMax = 256;
    int fds[kMax];
    size_t n = 0;

    void flush()
    {
        std::sort(fds, fds + n);
        for (size_t i = 0; i < n;) {
            size_t j = i + 1;
            while (j < n && fds[j] == fds[j - 1] + 1)
                j++;
            if (j - i == 1 || close_range(static_cast<unsigned>(fds[i]), static_cast<unsigned>(fds[j - 1]), 0) != 0)
                for (size_t k = i; k < j; k++)
                    close(fds[k]);
            i = j;
        }
        n = 0;
    }
    // Room for the files of one more device.
    void make_room()
    {
        if (n + kDeviceFileKinds > kMax)
            flush();
    }
    void add(int fd) { fds[n++] = fd; }
    ~fd_batch() { flush(); }
};

// A file that the listing found regular, opened for reading; -1 when it
// cannot be. Should something else have taken its name since, the open
// neither follows a link nor waits for a FIFO's writer, and a read of such
// a thing returns at once: no second look is needed.
int open_plain(int dir, const std::string &name, fd_batch &open_fds)
{
    int fd = openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        open_fds.add(fd);
    return fd;
}

// The last whole line of the n bytes buf holds, read from offset from of the
// file, without its line end: a line still being written, without its end
// yet, is not taken. False when there is none within them.
bool last_line(const char *buf, size_t n, uint64_t from, std::string &line)
{
    size_t end = n;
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

bool last_line(int fd, uint64_t size, std::string &line)
{
    char buf[kTailBytes];
    uint64_t from = size > sizeof buf ? size - sizeof buf : 0;
    ssize_t n = pread(fd, buf, static_cast<size_t>(size - from), static_cast<off_t>(from));
    return n > 0 && last_line(buf, static_cast<size_t>(n), from, line);
}

// What a pass over bytes held in memory found of the last day.
struct day_count {
    bool anchored = false;  // a line not after the day's start was met: count is the day's
    uint64_t count = 0;     // lines stamped after its start, from there on
    int64_t first_time = 0; // the first stamped line's time (0: none)
    uint64_t first_at = 0;  // and its file offset
};

// The hours of the last day, each converted once for the whole fleet rather
// than once per file: a conversion costs a microsecond or more, and every
// file's last day spans some 25 hours. Each cache is exact whatever text
// picks it; the slot only decides which conversions are kept.
date_cache g_hours[64];

date_cache &hour_cache(const char *stamp)
{
    unsigned day = static_cast<unsigned>(stamp[8] - '0') * 10 + static_cast<unsigned>(stamp[9] - '0');
    unsigned hour = static_cast<unsigned>(stamp[11] - '0') * 10 + static_cast<unsigned>(stamp[12] - '0');
    return g_hours[(day * 24 + hour) % std::size(g_hours)];
}

// The location lines of text[0, len), which holds the file's bytes from
// offset base up to the size the listing saw, read as the date search's
// scan reads them (a line from its first digit to its line end; one without
// its end yet not taken) and counted when stamped after after. Unless base
// is the file's start, the count holds only once a line not after after
// has been met: in a file whose stamps do not decrease, every line before
// it is then as old.
day_count count_in_memory(const char *text, size_t len, uint64_t base, int64_t after)
{
    day_count d;
    const uint64_t target = static_cast<uint64_t>(after);
    size_t pos = 0;
    d.anchored = base == 0;
    if (base > 0) {
        // The first bytes may be the end of a line: the lines start after
        // the first line end.
        const void *nl = memchr(text, '\n', len);
        if (nl == nullptr)
            return d;
        pos = static_cast<size_t>(static_cast<const char *>(nl) - text) + 1;
    }
    for (;;) {
        while (pos < len && (text[pos] < '0' || text[pos] > '9'))
            pos++;
        const void *nl = memchr(text + pos, '\n', len - pos);
        if (nl == nullptr)
            break;
        size_t eol = static_cast<size_t>(static_cast<const char *>(nl) - text);
        if (const void *cr = memchr(text + pos, '\r', eol - pos))
            eol = static_cast<size_t>(static_cast<const char *>(cr) - text);
        // The files' own stamp form, read quickly where the bytes it spans
        // are held; any other form as the search reads it.
        int64_t t = 0;
        if (len - pos < kStampLength) {
            t = parse_date_cached(g_hours[0], text + pos, std::min(eol - pos, kStampWindow));
        } else {
            date_cache &dates = hour_cache(text + pos);
            if (!parse_date_fixed(dates, text + pos, t))
                t = parse_date_cached(dates, text + pos, std::min(eol - pos, kStampWindow));
        }
        if (t != 0 && d.first_time == 0) {
            d.first_time = t;
            d.first_at = base + pos;
        }
        if (t != 0 && static_cast<uint64_t>(t) > target)
            d.count += d.anchored ? 1 : 0;
        else if (t != 0)
            d.anchored = true;
        pos = eol + 1;
    }
    return d;
}

uint64_t count_in_file(int fd, const std::string &name, uint64_t size, int64_t after, int64_t last_time);

// The bytes before the tail read for the last day, when the tail alone does
// not reach back to its start: at most this many, in one read; a day longer
// than that goes to the date search.
constexpr uint64_t kDayReadMax = 1 << 20;
// How far the stamps of the tail say the day reaches is read with this
// margin, and a line's length more.
constexpr double kDayMargin = 1.1;
constexpr uint64_t kDaySlack = 256;

std::vector<char> g_day;

// The location lines stamped after after, with what the tail read for the
// last line already holds (tail[0, n), from offset from). In the common case,
// a tracker reporting at a steady pace, the tail holds the whole day or tells
// how far back it begins, and one more read brings the rest: two reads in
// all. Otherwise the date search finds the day's start.
uint64_t count_day(int fd, const std::string &name, uint64_t size, const char *tail, size_t n, uint64_t from,
                   int64_t after, int64_t last_time)
{
    if (from + n == size) {
        day_count d = count_in_memory(tail, n, from, after);
        if (d.anchored)
            return d.count;
        if (d.first_time != 0 && last_time > d.first_time && last_time > after) {
            double span = static_cast<double>(size - d.first_at) / static_cast<double>(last_time - d.first_time);
            double want = span * static_cast<double>(last_time - after) * kDayMargin + kDaySlack;
            uint64_t start = want >= static_cast<double>(size) ? 0 : size - static_cast<uint64_t>(want);
            if (size - start <= kDayReadMax && start < from) {
                g_day.resize(size - start);
                size_t front = static_cast<size_t>(from - start);
                ssize_t got = pread(fd, g_day.data(), front, static_cast<off_t>(start));
                if (got == static_cast<ssize_t>(front)) {
                    memcpy(g_day.data() + front, tail, n);
                    d = count_in_memory(g_day.data(), g_day.size(), start, after);
                    if (d.anchored)
                        return d.count;
                }
            }
        }
    }
    return count_in_file(fd, name, size, after, last_time);
}

void read_location(int dir, found &f, int64_t now, bool count_day_too, fd_batch &open_fds)
{
    fleet_row &row = f.row;
    std::string name = file_name(row, kGps);
    int fd = open_plain(dir, name, open_fds);
    if (fd < 0)
        return;
    const uint64_t size = f.size[kGps];
    char tail[kTailBytes];
    uint64_t from = size > sizeof tail ? size - sizeof tail : 0;
    ssize_t got = pread(fd, tail, static_cast<size_t>(size - from), static_cast<off_t>(from));
    size_t n = got > 0 ? static_cast<size_t>(got) : 0;
    std::string line;
    track_fix fix;
    if (last_line(tail, n, from, line) &&
        parse_fix(line.c_str(), line.size(), false, fix) != line_check::unparsed) {
        row.report_time = parse_date(line.c_str(), line.size());
        row.latitude.assign(fix.lat.p, fix.lat.n);
        row.longitude.assign(fix.lon.p, fix.lon.n);
    }
    if (count_day_too)
        row.reports_24h = count_day(fd, name, size, tail, n, from, now - kDaySeconds, row.report_time);
}

void read_event(int dir, found &f, fd_batch &open_fds)
{
    fleet_row &row = f.row;
    int fd = open_plain(dir, file_name(row, kEvent), open_fds);
    if (fd < 0)
        return;
    std::string line;
    track_event event;
    if (last_line(fd, f.size[kEvent], line) &&
        parse_event(line.c_str(), line.size(), false, event) != line_check::unparsed) {
        row.event_time = parse_date(line.c_str(), line.size());
        row.event_kind.assign(event.kind.p, event.kind.n);
    }
}

void read_status_file(int dir, found &f, fd_batch &open_fds)
{
    fleet_row &row = f.row;
    int fd = open_plain(dir, file_name(row, kStatus), open_fds);
    if (fd < 0)
        return;
    char buf[kTailBytes];
    ssize_t n = pread(fd, buf, std::min<size_t>(sizeof buf, f.size[kStatus] + 1), 0);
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
void read_presence(int dir, found &f, fd_batch &open_fds)
{
    fleet_row &row = f.row;
    int fd = open_plain(dir, file_name(row, kPresence), open_fds);
    if (fd < 0)
        return;
    row.online = presence_held(fd);
    char buf[kPresenceTextMax];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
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

// An empty file tells nothing its size does not: a location or event file
// without a line, a status file without text. It is not opened.
void read_files(int dir, found &f, int64_t now, bool count_day_too, fd_batch &open_fds)
{
    open_fds.make_room();
    if (f.has[kPresence])
        read_presence(dir, f, open_fds);
    if (f.has[kGps] && f.size[kGps] > 0)
        read_location(dir, f, now, count_day_too, open_fds);
    if (f.has[kEvent] && f.size[kEvent] > 0)
        read_event(dir, f, open_fds);
    if (f.has[kStatus] && f.size[kStatus] > 0)
        read_status_file(dir, f, open_fds);
    else if (f.has[kStatus])
        f.row.has_status = true;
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

bool fleet_read_device(int dir, const char *imei, fleet_row &row, int64_t now)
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
    if (any) {
        fd_batch open_fds;
        read_files(dir, f, now, now != 0, open_fds);
    }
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
    {
        fd_batch open_fds;
        for (auto &[imei, f] : devices) {
            read_files(dir, f, now, true, open_fds);
            rows.push_back(std::move(f.row));
        }
    }
    close(dir);
    return true;
}
