// tracker_export [--format gpx|geojson|csv|html] [--from T] [--to T]
// [--linear] FILE.gps.txt [FILE.event.txt]: the command line.
#include "out_buffer.h"
#include "sift_scan.h"
#include "time_sift.h"
#include "track_export.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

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
constexpr char kLocationSuffix[] = ".gps.txt";

// Large enough that they live outside the stack.
line_reader probe_reader;
line_reader scan_reader;
out_buffer output;
track_export exporter;

// The device is named by the location file: <IMEI>.gps.txt.
std::string device_of(const char *path)
{
    std::string name = path;
    size_t slash = name.rfind('/');
    if (slash != std::string::npos)
        name.erase(0, slash + 1);
    size_t suffix = sizeof kLocationSuffix - 1;
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kLocationSuffix) == 0)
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
            if (!read_time_arg("tracker_export", arg.c_str() + 2, value.c_str(), t))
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

    static export_file fixes, events;
    if (!open_input(fixes, files[0]))
        return 1;
    bool with_events = file_count == 2;
    if (with_events && format == export_format::csv) {
        fprintf(stderr, "tracker_export: %s: not read, CSV holds the fixes only\n", files[1]);
        with_events = false;
    }
    if (with_events && !open_input(events, files[1]))
        return 1;

    std::string device = device_of(files[0]);
    output.fd = STDOUT_FILENO;
    exporter.out = &output;
    exporter.device = device.c_str();
    return run_export(exporter, *ops, fixes, with_events ? &events : nullptr, want, probe_reader, scan_reader);
}
