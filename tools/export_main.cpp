// SPDX-License-Identifier: Apache-2.0
// tracker_export [--format gpx|geojson|csv|html] [--from T] [--to T]
// [--linear] FILE.gps.txt [FILE.event.txt]: the command line.
#include "device_names.h"
#include "sift_output.h"
#include "sift_search.h"
#include "sift_stamp.h"
#include "track_export.h"
#include "utc_stamp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kUsage[] =
    "usage: tracker_export [--format gpx|geojson|csv|html] [--from T] [--to T] [--linear] FILE.gps.txt "
    "[FILE.event.txt]\n";
constexpr char kHelp[] =
    "Writes the track of a device's location file, and the events of its event\n"
    "file, to standard output.\n"
    "\n"
    "  --format F     gpx (the default), geojson, csv or html (a map page)\n"
    "  --from T       fixes stamped after T: a Unix time or a stamp such as\n"
    "                 2024-05-06T07:08:09Z, read as UTC\n"
    "  --to T         fixes stamped up to and including T\n"
    "  -l, --linear   read the whole file instead of searching: for files whose\n"
    "                 stamps are not in order\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the program's name and version and exit\n";
constexpr int kExitUsage = 2;

// Large enough that they live outside the stack.
sift_reader probe_reader;
sift_reader scan_reader;
out_buffer output;
track_export exporter;

// The device is named by the location file: <IMEI>.gps.txt.
std::string device_of(const char *path)
{
    std::string name = path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    const char *location = device_file_suffix(device_file_kind::location);
    size_t suffix = strlen(location);
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, location) == 0)
        name.erase(name.size() - suffix);
    else if (name.find('.') != std::string::npos && name.find('.') > 0)
        name.erase(name.find('.'));
    return name;
}

bool open_input(export_file &in, const char *path)
{
    in.file.name = path;
    in.file.fd = open(path, O_RDONLY | O_CLOEXEC);
    if (in.file.fd < 0) {
        fprintf(stderr, "tracker_export: %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(in.file.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        in.file.seekable = true;
        in.file.size = static_cast<uint64_t>(st.st_size);
    }
    return true;
}

// Reads exactly n digits at p into v and moves p past them.
bool digits(const char *&p, int n, int &v)
{
    v = 0;
    for (int i = 0; i < n; i++, p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
    }
    return true;
}

// A time given for the range: a Unix time (a whole number, in any base
// strtoull reads), a date (2024-05-06, midnight UTC), or a date and time
// with Z or an offset from UTC (2024-05-06T07:08:09Z, 2024-05-06T09:08+02:00),
// the offset applied. Anything else is refused with a line on stderr saying
// what was read: returns false then, true with value set otherwise.
bool read_range_time(const char *what, const char *arg, uint64_t &value)
{
    auto refuse = [&](const char *reason) {
        fprintf(stderr, "tracker_export: %s \"%s\" refused: %s\n", what, arg, reason);
        return false;
    };
    if (arg[0] >= '0' && arg[0] <= '9') {
        char *rest = nullptr;
        errno = 0;
        unsigned long long number = strtoull(arg, &rest, 0);
        if (*rest == '\0') {
            if (errno == ERANGE)
                return refuse("out of range");
            value = number;
            return true;
        }
    }
    if (arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9' && strchr(arg, ':') == nullptr &&
        strchr(arg + 1, '-') == nullptr)
        return refuse("negative");

    constexpr char kForms[] = "neither a Unix time, a date (2024-05-06) nor a date and time with Z or an offset "
                              "(2024-05-06T07:08:09Z, 2024-05-06T09:08:09+02:00)";
    const char *p = arg;
    int year, month, day, hour = 0, minute = 0, second = 0, off_h = 0, off_m = 0, sign = 0;
    if (!digits(p, 4, year) || *p++ != '-' || !digits(p, 2, month) || *p++ != '-' || !digits(p, 2, day))
        return refuse(kForms);
    bool with_time = *p == 'T';
    if (with_time) {
        p++;
        if (!digits(p, 2, hour) || *p++ != ':' || !digits(p, 2, minute))
            return refuse(kForms);
        if (*p == ':' && (++p, !digits(p, 2, second)))
            return refuse(kForms);
        if (*p == 'Z') {
            p++;
        } else if (*p == '+' || *p == '-') {
            sign = *p++ == '-' ? -1 : 1;
            if (!digits(p, 2, off_h) || (*p == ':' && ++p && !digits(p, 2, off_m)) ||
                (*p >= '0' && *p <= '9' && !digits(p, 2, off_m)))
                return refuse(kForms);
        } else if (*p == '\0') {
            char read[96];
            snprintf(read, sizeof read, "read as %04d-%02d-%02dT%02d:%02d:%02d without Z or an offset from UTC",
                     year, month, day, hour, minute, second);
            return refuse(read);
        } else {
            return refuse(kForms);
        }
    }
    if (*p != '\0')
        return refuse(kForms);
    bool real = month >= 1 && month <= 12 && day >= 1 && day <= days_in_month(year, month) &&
                hour <= 23 && minute <= 59 && second <= 59 && off_h <= 23 && off_m <= 59;
    int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                sign * (off_h * 3600 + off_m * 60);
    if (!real || t < 0) {
        char read[128];
        int n = snprintf(read, sizeof read, "read as %04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute,
                         second);
        if (sign != 0)
            n += snprintf(read + n, sizeof read - n, "%c%02d:%02d", sign < 0 ? '-' : '+', off_h, off_m);
        else
            n += snprintf(read + n, sizeof read - n, "Z");
        snprintf(read + n, sizeof read - n, "%s", real ? ", before 1970" : ", no such date or time");
        return refuse(read);
    }
    value = static_cast<uint64_t>(t);
    return true;
}

// An event file given where a location file is meant to follow, or the
// location file given twice, would export no event and count every line as
// not parsed: refused by its name, or by a first line that is a location
// line. A file that cannot be read ahead (a pipe) is judged by its name.
bool is_event_file(const char *name, const std::vector<export_file> &opened)
{
    size_t len = strlen(name);
    const char *location = device_file_suffix(device_file_kind::location);
    size_t suffix = strlen(location);
    if (len >= suffix && strcmp(name + len - suffix, location) == 0) {
        fprintf(stderr, "tracker_export: %s: not an event file: named as a location file\n", name);
        return false;
    }
    if (opened.empty() || opened.back().file.fd < 0 || !opened.back().file.seekable)
        return true;
    const export_file &in = opened.back();
    char head[kStampLength + 2 * (kMaxNumber + 1) + kFixFields * 11 + 2] = {};
    ssize_t n = pread(in.file.fd, head, sizeof head - 1, 0);
    if (n <= 0)
        return true;
    const char *end = static_cast<const char *>(memchr(head, '\n', static_cast<size_t>(n)));
    if (end == nullptr)
        return true;
    track_fix fix;
    if (parse_fix(head, static_cast<size_t>(end - head), false, fix) != line_check::unparsed) {
        fprintf(stderr, "tracker_export: %s: not an event file: it holds location lines\n", name);
        return false;
    }
    return true;
}

// The file named on the command line, after its rotated siblings that can
// hold the range. Right after a rotation the named file may not exist yet
// (it is made with the next line): its siblings are then the whole history.
// False, after a line on stderr, when there is nothing to read.
bool open_inputs(std::vector<export_file> &files, const char *path, const export_range &want)
{
    for (rotated_file &r : find_rotated(path, want.from)) {
        files.emplace_back();
        files.back().rotated = std::move(r);  // its name is taken when it is opened
    }
    export_file live;
    live.file.name = path;
    if (!files.empty() && access(path, F_OK) != 0 && errno == ENOENT)
        return true;
    if (!open_input(live, path))
        return false;
    files.push_back(live);
    return true;
}

int usage()
{
    fputs(kUsage, stderr);
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv)
{
    // The files' stamps are UTC, and so are stamps given for the range:
    // whatever TZ says, the conversions here are to be UTC.
    setenv("TZ", "UTC0", 1);
    tzset();

    const export_ops *ops = &kGpxOps;
    export_format format = export_format::gpx;
    export_range want;
    const char *files[2] = {nullptr, nullptr};
    int file_count = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.erase(eq);
            has_value = true;
        }
        auto take_value = [&]() {
            if (has_value)
                return true;
            if (i + 1 >= argc) {
                fprintf(stderr, "tracker_export: option \"%s\" needs a value\n", arg.c_str());
                return false;
            }
            value = argv[++i];
            return true;
        };
        if (arg == "-l" || arg == "--linear") {
            want.linear = true;
        } else if (arg == "--format") {
            if (!take_value())
                return usage();
            static const struct {
                const char *name;
                export_format format;
                const export_ops *ops;
            } kFormats[] = {{"gpx", export_format::gpx, &kGpxOps},
                            {"geojson", export_format::geojson, &kGeojsonOps},
                            {"csv", export_format::csv, &kCsvOps},
                            {"html", export_format::html, &kHtmlOps}};
            bool known = false;
            for (const auto &f : kFormats)
                if (value == f.name) {
                    format = f.format;
                    ops = f.ops;
                    known = true;
                }
            if (!known) {
                fprintf(stderr, "tracker_export: format \"%s\" unknown: gpx, geojson, csv or html\n", value.c_str());
                return kExitUsage;
            }
        } else if (arg == "--from" || arg == "--to") {
            if (!take_value())
                return usage();
            uint64_t &t = arg == "--from" ? want.from : want.to;
            if (!read_range_time(arg.c_str() + 2, value.c_str(), t))
                return kExitUsage;
        } else if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--version") {
            printf("tracker_export %s\n", GATEWAY_VERSION);
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "tracker_export: option \"%s\" unknown\n", argv[i]);
            return usage();
        } else if (file_count < 2) {
            files[file_count++] = argv[i];
        } else {
            return usage();
        }
    }
    if (file_count == 0)
        return usage();

    static std::vector<export_file> fixes, events;
    if (!open_inputs(fixes, files[0], want))
        return 1;
    bool with_events = file_count == 2;
    if (with_events && format == export_format::csv) {
        fprintf(stderr, "tracker_export: %s: not read, CSV holds the fixes only\n", files[1]);
        with_events = false;
    }
    if (with_events && !open_inputs(events, files[1], want))
        return 1;
    if (with_events && !is_event_file(files[1], events))
        return kExitUsage;

    std::string device = device_of(files[0]);
    output.fd = STDOUT_FILENO;
    exporter.out = &output;
    exporter.device = device.c_str();
    return run_export(exporter, *ops, fixes, with_events ? &events : nullptr, want, probe_reader, scan_reader);
}
