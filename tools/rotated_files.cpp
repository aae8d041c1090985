// SPDX-License-Identifier: Apache-2.0
// Finding a device file's rotated siblings by their names, and reading
// compressed ones through a decompressed copy.
#include "rotated_files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef HAVE_ZLIB
#include <zlib.h>
#endif

namespace {

// Lists a live file's rotated siblings and opens one of them as a seekable descriptor. The listing
// matches folder entries by name, turns the date in each name into the latest time the rotation
// can have happened, drops those too old for the range and sorts the rest by that time. Opening
// then takes one entry of that list: a plain file is opened directly, a compressed one is first
// unpacked whole into memory. Failures to open or unpack are told on standard error and returned
// as -1.
constexpr char kCompressedSuffix[] = ".gz";

// An empty run is refused, so a name that ends in a bare "-" after its date does not pass as one
// with seconds.
bool digits(const char *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] < '0' || p[i] > '9')
            return false;
    return n > 0;
}

// The caller has checked that all n bytes are digits; runs here are at most four long, so the int
// cannot overflow.
int number(const char *p, size_t n)
{
    int v = 0;
    for (size_t i = 0; i < n; i++)
        v = v * 10 + (p[i] - '0');
    return v;
}

// The end of the period a date extension names: "YYYYMMDD", "YYYYMMDDHH",
// or either followed by "-" and seconds since the epoch. False when ext is
// none of these.
bool rotation_time(const char *ext, size_t n, int64_t &at)
{
    if (n < 8 || !digits(ext, 8))
        return false;
    struct tm tm {};
    tm.tm_year = number(ext, 4) - 1900;
    tm.tm_mon = number(ext + 4, 2) - 1;
    tm.tm_mday = number(ext + 6, 2);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31)
        return false;
    size_t used = 8;
    int64_t period = 86400;
    // In the form with seconds, byte 8 is the "-", so this test fails and the day's period stays.
    if (n >= 10 && digits(ext + 8, 2)) {
        tm.tm_hour = number(ext + 8, 2);
        if (tm.tm_hour > 23)
            return false;
        used = 10;
        period = 3600;
    }
    // timegm reads the fields as UTC: "20240301" gives 2024-03-02 00:00, "2024030105" gives
    // 2024-03-01 06:00. kRotationSlack absorbs the difference from local time.
    at = static_cast<int64_t>(timegm(&tm)) + period;
    if (used == n)
        return true;
    // "-" and the exact second: the last digits before the end.
    if (ext[used] != '-' || n - used > 20 || !digits(ext + used + 1, n - used - 1))
        return false;
    int64_t s = 0;
    for (size_t i = used + 1; i < n; i++)
        s = s * 10 + (ext[i] - '0');
    // The exact second replaces the period's end, with nothing added.
    at = s;
    return true;
}

}  // namespace

std::vector<rotated_file> find_rotated(const std::string &live_path, uint64_t from)
{
    std::vector<rotated_file> found;
    size_t slash = live_path.rfind('/');
    // The slash stays on dir, so that dir + name is a path as it stands.
    std::string dir = slash == std::string::npos ? "." : live_path.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? live_path : live_path.substr(slash + 1);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return found;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        size_t n = strlen(name);
        // The length test comes first: it keeps name[base.size()] inside the name and leaves at
        // least one byte after the "-".
        if (n <= base.size() + 1 || base.compare(0, base.size(), name, base.size()) != 0 || name[base.size()] != '-')
            continue;
        const char *ext = name + base.size() + 1;
        size_t ext_len = n - base.size() - 1;
        bool compressed = false;
        size_t gz = sizeof kCompressedSuffix - 1;
        if (ext_len > gz && strcmp(ext + ext_len - gz, kCompressedSuffix) == 0) {
            compressed = true;
            ext_len -= gz;
        }
        int64_t at = 0;
        if (!rotation_time(ext, ext_len, at))
            continue;
        // from 0 keeps every file. With a rotation at 1000000, a from of 1086400 drops the file
        // and 1086399 keeps it. The clamp keeps a huge from from turning negative in the cast.
        if (from > 0 && at + kRotationSlack <= static_cast<int64_t>(std::min<uint64_t>(from, INT64_MAX)))
            continue;
        std::string path = slash == std::string::npos ? std::string(name) : dir + name;
        found.push_back({path, at, compressed});
    }
    closedir(d);
    // Equal times fall back to the path, so the order does not depend on readdir.
    std::sort(found.begin(), found.end(), [](const rotated_file &a, const rotated_file &b) {
        return a.rotated_at != b.rotated_at ? a.rotated_at < b.rotated_at : a.path < b.path;
    });
    return found;
}

#ifdef HAVE_ZLIB

// The decompressed text goes to an anonymous file in memory, so the search
// and the scan read it as they read a plain file.
static int decompress(const rotated_file &f, uint64_t &size)
{
    int in = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        fprintf(stderr, "tracker_export: %s: %s\n", f.path.c_str(), strerror(errno));
        return -1;
    }
    gzFile gz = gzdopen(in, "rb");
    // Once this succeeds, gz owns in and gzclose closes it; only on failure is in still ours to
    // close.
    if (gz == nullptr) {
        close(in);
        fprintf(stderr, "tracker_export: %s: cannot decompress\n", f.path.c_str());
        return -1;
    }
    // Must precede gzdirect, which already reads from the file and so fixes the buffer's size.
    gzbuffer(gz, 128 * 1024);
    // zlib passes a file that is not gzip through as it is; a .gz file that
    // is not one is damaged, not plain text.
    if (gzdirect(gz)) {
        fprintf(stderr, "tracker_export: %s: cannot decompress: not in gzip format\n", f.path.c_str());
        gzclose(gz);
        return -1;
    }
    int out = memfd_create("rotated", MFD_CLOEXEC);
    if (out < 0) {
        fprintf(stderr, "tracker_export: %s: %s\n", f.path.c_str(), strerror(errno));
        gzclose(gz);
        return -1;
    }
    // Static to stay off the stack, so two threads must not decompress at once.
    static char buf[256 * 1024];
    size = 0;
    for (;;) {
        int n = gzread(gz, buf, sizeof buf);
        if (n < 0) {
            int err = 0;
            const char *why = gzerror(gz, &err);
            // Z_ERRNO means the system call failed, and the reason is then in errno.
            fprintf(stderr, "tracker_export: %s: cannot decompress: %s\n", f.path.c_str(),
                    err == Z_ERRNO ? strerror(errno) : why);
            gzclose(gz);
            close(out);
            return -1;
        }
        if (n == 0)
            break;
        // A write may take fewer bytes than asked, so it goes on from done.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                fprintf(stderr, "tracker_export: %s: decompressed copy: %s\n", f.path.c_str(), strerror(errno));
                gzclose(gz);
                close(out);
                return -1;
            }
            done += w;
        }
        size += static_cast<uint64_t>(n);
    }
    gzclose(gz);
    // The file position is left at the end of the copy: read it by offset, or seek first.
    return out;
}

#else

static int decompress(const rotated_file &f, uint64_t &)
{
    fprintf(stderr, "tracker_export: %s: not read: built without zlib, compressed files cannot be read\n",
            f.path.c_str());
    return -1;
}

#endif

// The caller closes the descriptor; size means something only when the result is not -1.
int open_rotated(const rotated_file &f, uint64_t &size)
{
    if (f.compressed)
        return decompress(f, size);
    int fd = open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        // Printed before the close, which could change errno.
        fprintf(stderr, "tracker_export: %s: %s\n", f.path.c_str(), strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}
