// SPDX-License-Identifier: Apache-2.0
// tracker_fleet's entry point: the options, the rows read, filtered, sorted
// and printed.
#include "fleet.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Turns the command line into an options record, has fleet_read fill the rows, drops those the
// filters exclude, sorts what is left and renders it into one string before any of it is written.
// Because the text is complete first, a folder that cannot be read leaves an existing --output
// file as it was. The exit status is 0 on success, 1 when reading or writing fails and 2 when the
// command line is refused.
const char kUsage[] = "usage: tracker_fleet [--json | --prometheus] [--online | --offline] [--silent DURATION] "
                      "[--sort last-seen|imei] [--output FILE] [FOLDER]\n";
const char kHelp[] =
    "One row per device of FOLDER (default the current one): online or not, since\n"
    "when, from where, the last report and event, the status text, the reports of\n"
    "the last 24 hours and the bytes on disk.\n"
    "\n"
    "      --json             one JSON object per device\n"
    "      --prometheus       the Prometheus text format\n"
    "      --online           only the devices online now\n"
    "      --offline          only the devices not online\n"
    "      --silent DURATION  only those without a report for DURATION (90s, 30m, 2h, 1d)\n"
    "      --sort KEY         last-seen (oldest first) or imei\n"
    "      --output FILE      replace FILE whole instead of writing to standard output\n"
    "  -h, --help             print this help and exit\n"
    "      --version          print the program's name and version and exit\n"
    "\n"
    "See tracker_fleet(1).\n";

enum class format { table, json, prometheus };

// silent is kept apart from silent_for because a duration of 0 is accepted: the number alone could
// not tell whether the option was given.
struct options {
    format out = format::table;
    bool online = false, offline = false;
    bool silent = false;
    int64_t silent_for = 0;
    bool by_last_seen = false;
    const char *dir = ".";
    const char *output = nullptr;  // replaced whole; nullptr: standard output
};

// Replaces path with text through a temporary file beside it and a rename,
// so that a collector reading the folder finds the old text or the new one,
// never a part. Readable by everyone: a collector runs as a user of its own.
bool replace_file(const char *path, const std::string &text)
{
    // Being in the same directory puts the temporary file on the same file system as path, which
    // rename needs to swap the name in one step.
    std::string tmp = std::string(path) + ".tmp";
    // A leftover from an interrupted run is emptied and reused. O_NOFOLLOW makes the open fail
    // when the name is a symbolic link, rather than write through it.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    int err = fd < 0 ? errno : 0;
    // The mode given to open is cut by the umask and ignored for a file that already exists, so it
    // is set again here.
    if (err == 0 && fchmod(fd, 0644) != 0)
        err = errno;
    if (err == 0) {
        ssize_t n = write(fd, text.data(), text.size());
        // A short count comes without an errno, so ENOSPC is reported for it.
        if (n < 0 || static_cast<size_t>(n) != text.size())
            err = n < 0 ? errno : ENOSPC;
    }
    // The descriptor is closed even after an error, but the first error is the one kept. Closing
    // comes before the rename since some file systems report a failed write only here.
    if (fd >= 0 && close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path) != 0)
        err = errno;
    if (err != 0) {
        // Without a descriptor nothing was created here, so a file of that name is left alone.
        if (fd >= 0)
            unlink(tmp.c_str());
        fprintf(stderr, "tracker_fleet: %s: %s\n", path, strerror(err));
        return false;
    }
    return true;
}

// Returns the exit status, so that main can report and leave in one statement.
int usage_error(const char *what, const char *arg)
{
    fprintf(stderr, "tracker_fleet: %s \"%s\"\n", what, arg);
    fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // The stamps in the files are UTC, whatever TZ says.
    setenv("TZ", "UTC0", 1);
    tzset();
    options o;
    bool dir_given = false;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Moves i on to the option's value, so the loop does not read it again as an argument.
        // Whatever follows is taken, even if it starts with a dash. On nullptr the message is
        // already out and the caller just returns 2.
        auto value = [&](const char *opt) -> const char * {
            if (i + 1 >= argc) {
                usage_error("option needs a value:", opt);
                return nullptr;
            }
            return argv[++i];
        };
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            fputs(kUsage, stdout);
            fputs(kHelp, stdout);
            return 0;
        } else if (strcmp(a, "--version") == 0) {
            printf("tracker_fleet %s\n", GATEWAY_VERSION);
            return 0;
        } else if (strcmp(a, "--json") == 0) {
            o.out = format::json;
        } else if (strcmp(a, "--prometheus") == 0) {
            o.out = format::prometheus;
        } else if (strcmp(a, "--online") == 0) {
            o.online = true;
        } else if (strcmp(a, "--offline") == 0) {
            o.offline = true;
        } else if (strcmp(a, "--silent") == 0) {
            const char *v = value(a);
            if (v == nullptr)
                return 2;
            if (!parse_duration(v, o.silent_for))
                return usage_error("duration refused: not a number with s, m, h or d:", v);
            o.silent = true;
        } else if (strcmp(a, "--output") == 0) {
            if ((o.output = value(a)) == nullptr)
                return 2;
        } else if (strcmp(a, "--sort") == 0) {
            const char *v = value(a);
            if (v == nullptr)
                return 2;
            if (strcmp(v, "last-seen") == 0)
                o.by_last_seen = true;
            else if (strcmp(v, "imei") != 0)
                return usage_error("sort key unknown: last-seen or imei, not", v);
        } else if (a[0] == '-' && a[1] != '\0') {
            // A lone "-" does not come here: it is taken as a folder name.
            return usage_error("option unknown:", a);
        } else if (!dir_given) {
            o.dir = a;
            dir_given = true;
        } else {
            return usage_error("one folder only, not also", a);
        }
    }

    // Read once, so that the 24 hour count and the --silent filter measure from the same moment.
    int64_t now = static_cast<int64_t>(time(nullptr));
    std::vector<fleet_row> rows;
    if (!fleet_read(o.dir, now, rows))
        return 1;
    // No report stored for that long: the location file has not grown,
    // whatever time the tracker's clock put on its lines.
    std::erase_if(rows, [&](const fleet_row &r) {
        // A row goes as soon as one filter excludes it, so --online with --offline leaves none.
        // With --silent 2h (7200), a file changed 3600 seconds ago is dropped and one changed
        // exactly 7200 ago stays. A device with no location file time (0) counts as silent and
        // stays.
        return (o.online && !r.online) || (o.offline && r.online) ||
               (o.silent && r.report_stored != 0 && now - r.report_stored < o.silent_for);
    });
    // The stable sort keeps fleet_read's IMEI order among equal times. Devices with no known time
    // (0) come first.
    if (o.by_last_seen)
        std::stable_sort(rows.begin(), rows.end(),
                         [](const fleet_row &a, const fleet_row &b) { return a.last_seen < b.last_seen; });

    std::string out;
    if (o.out == format::json)
        print_json(rows, out);
    else if (o.out == format::prometheus)
        print_prometheus(rows, out);
    else
        print_table(rows, out);
    if (o.output != nullptr)
        return replace_file(o.output, out) ? 0 : 1;
    // stdout is buffered, so a full disk or closed pipe may show only at the flush.
    if (fwrite(out.data(), 1, out.size(), stdout) != out.size() || fflush(stdout) != 0) {
        fprintf(stderr, "tracker_fleet: standard output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
