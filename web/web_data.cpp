// SPDX-License-Identifier: Apache-2.0
#include "web_data.h"

#include "sift_output.h"
#include "sift_reader.h"
#include "track_export.h"
#include "web_json.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives the web pages their data: fleet rows as JSON, a device's latest answers and its track as
// GeoJSON, and appends commands for a device. The fleet readers and the track export run under
// g_reader_mutex, one at a time. fleet_cache keeps a JSON text per IMEI behind its own mutex_,
// marks what changed, and reads again only when rows() is called. Since rows() takes
// g_reader_mutex while holding mutex_, code that holds g_reader_mutex must not call into
// fleet_cache.
std::mutex g_reader_mutex;

namespace {

constexpr size_t kTail = 4096;

// Opened without following a link or waiting on a FIFO put in a file's place.
int open_plain(int dir_fd, const std::string &name)
{
    return openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

// Looks at the open descriptor, not the name, so the answer holds for the very file that is read
// next. On false, size and mtime stay as they were.
bool regular_size(int fd, uint64_t &size, int64_t &mtime)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    size = static_cast<uint64_t>(st.st_size);
    mtime = st.st_mtime;
    return true;
}

// Starts with a comma, so the object must already have a first member. The key is written
// unescaped and has to be plain text.
void add_number(std::string &out, const char *key, int64_t v)
{
    out += ",\"";
    out += key;
    out += "\":";
    out += std::to_string(v);
}

void add_text(std::string &out, const char *key, const std::string &v)
{
    out += ",\"";
    out += key;
    out += "\":";
    json_string(out, v);
}

} // namespace

// Sixteen digits or capitals A to F; lower case fails. Such a text holds no slash or dot, which
// matters because the functions below join the IMEI into file names without checking it again.
bool valid_imei(std::string_view text)
{
    if (text.size() != 16)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Takes g_reader_mutex itself, so a caller must not hold it already.
bool read_fleet(const std::string &dir, int64_t now, std::vector<fleet_row> &rows)
{
    std::lock_guard<std::mutex> lock(g_reader_mutex);
    return fleet_read(dir.c_str(), now, rows);
}

bool read_device(int dir_fd, const std::string &imei, fleet_row &row)
{
    std::lock_guard<std::mutex> lock(g_reader_mutex);
    return fleet_read_device(dir_fd, imei.c_str(), row);
}

// Only marks the device; its files are read at the next rows(), once however often it was marked
// before that.
void fleet_cache::changed(const std::string &imei)
{
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.insert(imei);
}

void fleet_cache::all_changed()
{
    std::lock_guard<std::mutex> lock(mutex_);
    all_ = true;
}

void fleet_cache::fill(const std::vector<fleet_row> &rows, int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fill_locked(rows, now);
}

// The caller holds mutex_: fill() takes it for outside callers, rows() has it already. A full
// reading replaces every row, so the marks are dropped with the old texts.
void fleet_cache::fill_locked(const std::vector<fleet_row> &rows, int64_t now)
{
    rows_.clear();
    for (const fleet_row &r : rows)
        row_json(rows_[r.imei], r, true);
    changed_.clear();
    all_ = false;
    read_at_ = now;
    joined_valid_ = false;
}

bool fleet_cache::rows(const std::string &dir, int dir_fd, int64_t now, std::string &out)
{
    // Held through the file reading below, so a changed() that arrives meanwhile waits and its
    // mark survives for the next call.
    std::lock_guard<std::mutex> lock(mutex_);
    // The last test catches a clock set back: with read_at_ 1000 and now 990 the age is -10, and
    // the rows would otherwise stay until the clock had caught up.
    if (all_ || now - read_at_ >= kFleetReread || now < read_at_) {
        std::vector<fleet_row> rows;
        // A failed reading leaves the cache and its marks untouched, so the next call tries again.
        if (!read_fleet(dir, now, rows))
            return false;
        fill_locked(rows, now);
    }
    for (const std::string &imei : changed_) {
        fleet_row row;
        bool found;
        {
            // Calls the reader directly because this reading passes now on, which read_device does
            // not. The lock ends before the JSON is built.
            std::lock_guard<std::mutex> reader(g_reader_mutex);
            found = fleet_read_device(dir_fd, imei.c_str(), row, now);
        }
        if (found) {
            std::string &json = rows_[imei];
            // row_json appends, so the old text has to go first.
            json.clear();
            row_json(json, row, true);
        } else {
            // A marked device that is no longer found loses its row.
            rows_.erase(imei);
        }
        joined_valid_ = false;
    }
    changed_.clear();
    // Without a change since the last call, the joined text is reused as it is.
    if (!joined_valid_) {
        joined_.clear();
        for (const auto &[imei, json] : rows_) {
            if (!joined_.empty())
                joined_ += ",\n";
            joined_ += json;
        }
        joined_valid_ = true;
    }
    // Rows are separated by commas but have no brackets around them; the caller supplies those. An
    // empty fleet adds nothing.
    out += joined_;
    return true;
}

// Appends one object. imei comes first and without a comma, since each later member brings its
// own.
void row_json(std::string &out, const fleet_row &r, bool with_day_count)
{
    out += "{\"imei\":";
    json_string(out, r.imei);
    out += r.online ? ",\"online\":true" : ",\"online\":false";
    add_number(out, "since", r.since);
    add_text(out, "address", r.address);
    add_number(out, "port", r.port);
    add_number(out, "pid", r.pid);
    add_number(out, "last_seen", r.last_seen);
    add_number(out, "report_time", r.report_time);
    add_number(out, "report_stored", r.report_stored);
    // The coordinates went through the location line's check: numbers as
    // JSON writes them, or nothing.
    if (r.report_time != 0 && !r.latitude.empty() && !r.longitude.empty()) {
        out += ",\"lat\":" + r.latitude + ",\"lon\":" + r.longitude;
        // And as the file writes them, for the table.
        add_text(out, "position", r.latitude + "," + r.longitude);
    } else {
        // Nulls keep the same keys in a row without a position.
        out += ",\"lat\":null,\"lon\":null,\"position\":null";
    }
    add_number(out, "event_time", r.event_time);
    add_text(out, "event_kind", r.event_kind);
    if (r.has_status)
        add_text(out, "status", r.status);
    else
        out += ",\"status\":null";
    if (with_day_count)
        add_number(out, "reports_24h", static_cast<int64_t>(r.reports_24h));
    add_number(out, "bytes", static_cast<int64_t>(r.bytes));
    out += '}';
}

// Returns up to count of the last complete lines, oldest first, looking no further back than
// kResponseTail bytes. A file that is absent or cannot be read gives an empty list.
std::vector<std::string> recent_responses(int dir_fd, const std::string &imei, size_t count)
{
    std::vector<std::string> lines;
    int fd = open_plain(dir_fd, imei + ".command-output.txt");
    if (fd < 0)
        return lines;
    uint64_t size = 0;
    int64_t mtime = 0;
    std::string tail;
    if (regular_size(fd, size, mtime)) {
        uint64_t from = size > kResponseTail ? size - kResponseTail : 0;
        tail.resize(static_cast<size_t>(size - from));
        ssize_t n = pread(fd, tail.data(), tail.size(), static_cast<off_t>(from));
        tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // A cut first line is no whole answer.
        if (from > 0) {
            // The byte before from is not looked at, so the first line goes even if the cut
            // happens to fall on a line start. A tail without any line end is dropped whole.
            size_t nl = tail.find('\n');
            tail.erase(0, nl == std::string::npos ? tail.size() : nl + 1);
        }
    }
    close(fd);
    // Text after the last line end is an answer still being written and is left out.
    size_t end = tail.rfind('\n');
    // Walks backwards from line end to line end. For "a\nb\n", end is 3 and start 2, giving "b";
    // then end is 1 and start 0, giving "a", and the loop stops. The test end > 0 also keeps end -
    // 1 from wrapping.
    while (end != std::string::npos && end > 0 && lines.size() < count) {
        size_t start = tail.rfind('\n', end - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string line = tail.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (start == 0)
            break;
        end = start - 1;
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

// Runs the GeoJSON export into a memory file and copies the result to out. On false, why holds a
// text for the user and out is unchanged.
bool read_track(const std::string &dir, const std::string &imei, uint64_t from, uint64_t to, std::string &out,
                std::string &why)
{
    std::string base = dir + "/" + imei;
    std::string fix_path = base + ".gps.txt", event_path = base + ".event.txt";
    export_range want;
    want.from = from;
    want.to = to;

    // The export writes to a descriptor: an anonymous file in memory here.
    int mem = memfd_create("track", MFD_CLOEXEC);
    if (mem < 0) {
        why = std::string("no memory file: ") + strerror(errno);
        return false;
    }
    std::vector<export_file> fixes, events;
    // Builds the order run_export expects: rotated siblings first, the live file last. A live file
    // that cannot be opened or is not regular is left out without an error.
    auto open_list = [&](std::vector<export_file> &list, const std::string &path) {
        for (rotated_file &r : find_rotated(path, want.from)) {
            list.emplace_back();
            list.back().rotated = std::move(r);
        }
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return;
        }
        export_file live;
        live.file.fd = fd;
        live.file.seekable = true;
        live.file.size = static_cast<uint64_t>(st.st_size);
        // The descriptor now belongs to the list entry and is closed after the export.
        list.push_back(live);
    };
    int status;
    {
        std::lock_guard<std::mutex> lock(g_reader_mutex);
        open_list(fixes, fix_path);
        open_list(events, event_path);
        // The names the readers print in their lines.
        for (export_file &f : fixes)
            f.file.name = fix_path.c_str();
        // The names point into fix_path and event_path, which outlive the readers. Rotated
        // siblings are given the live file's name too.
        for (export_file &f : events)
            f.file.name = event_path.c_str();
        auto output = std::make_unique<out_buffer>();
        auto probe = std::make_unique<sift_reader>();
        auto scan = std::make_unique<sift_reader>();
        auto x = std::make_unique<track_export>();
        output->fd = mem;
        x->out = output.get();
        x->device = imei.c_str();
        status = run_export(*x, kGeojsonOps, fixes, &events, want, *probe, *scan);
        // A sibling whose turn never came still has descriptor -1.
        for (export_file &f : fixes)
            if (f.file.fd >= 0)
                close(f.file.fd);
        for (export_file &f : events)
            if (f.file.fd >= 0)
                close(f.file.fd);
    }
    struct stat st;
    // The size is taken only after run_export has ended the output, when the buffered bytes have
    // reached the memory file.
    if (status != 0 || fstat(mem, &st) != 0) {
        close(mem);
        why = "the track could not be read";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxTrack) {
        close(mem);
        why = "the range holds too many positions: choose a shorter one";
        return false;
    }
    out.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.size()) {
        // Reads at explicit offsets, because the export's writes left the file position at the
        // end.
        ssize_t n = pread(mem, out.data() + got, out.size() - got, static_cast<off_t>(got));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(mem);
    out.resize(got);
    return true;
}

// Returns the reason for refusing, or an empty string when the command may be sent.
std::string command_refusal(std::string_view text)
{
    if (text.empty())
        return "the command is empty";
    for (char c : text) {
        if (c == '\n' || c == '\r')
            return "the command must be one line";
        // Tabs and the bytes of non-ASCII UTF-8 characters are refused here as well.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            return "the command holds a character that is not printable ASCII";
    }
    // The added one is the line end that append_command writes, so the longest text has
    // kMaxCommandLine - 1 characters.
    if (text.size() + 1 > kMaxCommandLine)
        return "the command is longer than " + std::to_string(kMaxCommandLine - 1) + " characters";
    // The server skips lines of two characters or fewer, line end counted.
    if (text.size() + 1 <= 2)
        return "the command is too short: one character is never sent";
    return "";
}

bool append_command(int dir_fd, const std::string &imei, std::string_view text, std::string &why)
{
    why = command_refusal(text);
    if (!why.empty())
        return false;
    struct stat st;
    bool known = false;
    // Either file shows that the device exists. This must come before the open below, whose
    // O_CREAT would make a command file for any IMEI.
    for (const char *suffix : {".gps.txt", ".presence"})
        known = known || fstatat(dir_fd, (imei + suffix).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!known) {
        why = "no such device";
        return false;
    }
    // Operators in the service's group append to the same file: it is made
    // group-writable like theirs.
    int fd = openat(dir_fd, (imei + ".command.txt").c_str(),
                    O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0660);
    if (fd < 0) {
        why = std::string("the command file cannot be opened: ") + strerror(errno);
        return false;
    }
    // O_NONBLOCK does not keep out a FIFO that has a reader, so the type is checked before
    // writing.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = "the command file is not a regular file";
        return false;
    }
    std::string line(text);
    line += '\n';
    // One write of the whole line, so that it never interleaves with an
    // operator's append.
    ssize_t n = write(fd, line.data(), line.size());
    // Saved at once, as close may overwrite errno.
    int err = errno;
    close(fd);
    if (n != static_cast<ssize_t>(line.size())) {
        why = std::string("the command file cannot be written: ") + (n < 0 ? strerror(err) : "short write");
        return false;
    }
    return true;
}
