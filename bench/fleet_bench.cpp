// SPDX-License-Identifier: Apache-2.0
// tracker_fleet over a large fleet: N devices whose location files are
// SIZE MB each (sparse: a hole, then the last HOURS of reports, one every
// EVERY seconds), a share of them online (their presence files locked by a
// helper process, as serving processes hold them). Runs tracker_fleet --json
// over the folder R times and prints the time, the CPU and the bytes read,
// per device and for the fleet, and checks the rows. With strace installed,
// one more run under it counts the system calls per device. --compare PATH
// runs another tracker_fleet the same way, its runs taking turns with the
// first one's, prints both sets of figures and their ratios, and checks that
// both print the same rows.
//
//   fleet_bench [--devices N] [--size MB] [--hours H] [--every S] [--online K]
//               [--runs R] [--fleet PATH] [--compare PATH] [--keep-dir]
#include "harness.h"
#include "device_names.h"
#include "utc_stamp.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void print_usage()
{
    printf("usage: fleet_bench [--devices N] [--size MB] [--hours H] [--every S] [--online K] [--runs R]\n"
           "                   [--fleet PATH] [--compare PATH] [--keep-dir]\n");
}

std::string stamp(int64_t t)
{
    char out[32];
    utc_fields f;
    utc_from_time(t, f);
    write_stamp(f, out, sizeof out);
    return out;
}

std::string imei_of(int i)
{
    char out[kImeiText];
    snprintf(out, sizeof out, "%016X", 0x100000 + i);
    return out;
}

bool write_at(const std::string &path, const std::string &text, uint64_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    uint64_t at = size > text.size() ? size - text.size() : 0;
    bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0 &&
              pwrite(fd, text.data(), text.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// Holds the presence locks of the online devices until killed, as serving
// processes would.
pid_t hold_presence(const std::string &dir, int online, int64_t now)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    for (int i = 0; i < online; i++) {
        std::string path = dir + "/" + imei_of(i) + ".presence";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        std::string text = "since=" + stamp(now - 3600) + "\naddress=10.0.0." + std::to_string(i % 250 + 1) +
                           "\nport=40000\npid=" + std::to_string(getpid()) + "\n";
        if (fd < 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0 || write(fd, text.data(), text.size()) < 0)
            _exit(1);
    }
    for (;;)
        pause();
}

struct RunFigures {
    double wall = 0;
    double cpu = 0;
    uint64_t rchar = 0;       // bytes asked of read calls
    uint64_t read_bytes = 0;  // bytes the disk was asked for
    int status = -1;
};

// Reads a /proc/PID/io field.
uint64_t io_field(const std::string &text, const char *name)
{
    size_t at = text.find(name);
    return at == std::string::npos ? 0 : strtoull(text.c_str() + at + strlen(name), nullptr, 10);
}

// Runs tracker_fleet --json dir with its output in out_path; its I/O counts
// are read while it is a zombie, before it is reaped.
RunFigures run_fleet(const std::string &fleet, const std::string &dir, const std::string &out_path)
{
    RunFigures f;
    double start = bench::now_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(out, 1);
        execl(fleet.c_str(), fleet.c_str(), "--json", dir.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    f.wall = bench::now_seconds() - start;
    FILE *io = fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "re");
    if (io != nullptr) {
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, io);
        buf[n] = '\0';
        fclose(io);
        f.rchar = io_field(buf, "rchar: ");
        f.read_bytes = io_field(buf, "read_bytes: ");
    }
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    f.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return f;
}

std::string read_whole(const std::string &path)
{
    std::string text;
    FILE *fp = fopen(path.c_str(), "re");
    char buf[65536];
    size_t k;
    while (fp != nullptr && (k = fread(buf, 1, sizeof buf, fp)) > 0)
        text.append(buf, k);
    if (fp != nullptr)
        fclose(fp);
    return text;
}

// The system calls of one run of fleet over dir, counted by strace; -1 when
// strace cannot count them.
long count_syscalls(const std::string &fleet, const std::string &dir, const std::string &scratch)
{
    const std::string summary = scratch + "/strace.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, 1);
        dup2(null, 2);
        execlp("strace", "strace", "-f", "-c", "-o", summary.c_str(), fleet.c_str(), "--json", dir.c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    // The last line: "100.00  seconds  usecs/call  calls  errors  total".
    std::string text = read_whole(summary);
    size_t at = text.rfind("total");
    if (at == std::string::npos)
        return -1;
    size_t line = text.rfind('\n', at);
    double pct = 0, secs = 0;
    long usecs = 0, calls = -1;
    if (sscanf(text.c_str() + (line == std::string::npos ? 0 : line + 1), "%lf %lf %ld %ld", &pct, &secs, &usecs,
               &calls) != 4)
        return -1;
    return calls;
}

struct Candidate {
    std::string name;
    std::string path;
    std::vector<RunFigures> figures;
    std::string out;
    long syscalls = -1;
};

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::Flags flags(argc, argv);
    int usage = bench::check_flags(flags, {"devices", "size", "hours", "every", "online", "runs", "fleet", "compare", "keep-dir"},
                                   print_usage);
    if (usage >= 0)
        return usage;
    const int n = static_cast<int>(flags.get_long("devices", 10000));
    const uint64_t size = static_cast<uint64_t>(flags.get_long("size", 10)) << 20;
    const int64_t hours = flags.get_long("hours", 48);
    const int64_t every = flags.get_long("every", 300);
    const int online = static_cast<int>(std::min<long>(flags.get_long("online", 1000), n));
    const int runs = static_cast<int>(flags.get_long("runs", 5));
    const std::string fleet = flags.get_string("fleet", TRACKER_FLEET_PATH);
    if (n <= 0 || every <= 0 || hours <= 0 || runs <= 0) {
        print_usage();
        return 2;
    }
    bench::raise_nofile_limit(static_cast<uint64_t>(online) + 64);

    std::string templ = (std::filesystem::temp_directory_path() / "fleet-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = templ + "/data";
    std::filesystem::create_directory(dir);
    const int64_t now = static_cast<int64_t>(time(nullptr));
    std::string tail;
    int in_day = 0;
    for (int64_t t = now - hours * 3600; t <= now - 60; t += every) {
        tail += stamp(t) + ",44.444443,55.555557,60,197,21,76\n";
        in_day += t > now - 86400;
    }
    printf("fleet benchmark: %d devices, location and log files of %llu MB each (sparse), the last %lld h of "
           "reports every %lld s (%zu bytes, %d in the last day), %d online, in %s\n",
           n, static_cast<unsigned long long>(size >> 20), static_cast<long long>(hours),
           static_cast<long long>(every), tail.size(), in_day, online, dir.c_str());
    double made = bench::now_seconds();
    for (int i = 0; i < n; i++) {
        std::string base = dir + "/" + imei_of(i);
        if (!write_at(base + ".gps.txt", tail, size) || !write_at(base + ".log.txt", "", size) ||
            !write_at(base + ".event.txt", stamp(now - 7200) + ",44.444443,55.555557,9,speeding\n", 0) ||
            !write_at(base + ".status.txt", "Battery: 4.02V", 0)) {
            fprintf(stderr, "cannot write the files of device %d: %s\n", i, strerror(errno));
            return 1;
        }
    }
    pid_t holder = hold_presence(dir, online, now);
    printf("files made in %.1f s; presence locks held by process %d\n", bench::now_seconds() - made,
           static_cast<int>(holder));
    // The locks are taken once every presence file exists.
    for (double until = bench::now_seconds() + 60; bench::now_seconds() < until;) {
        if (std::filesystem::exists(dir + "/" + imei_of(online - 1) + ".presence"))
            break;
        bench::sleep_for(0.05);
    }
    bench::sleep_for(0.5);

    std::vector<Candidate> candidates = {{"tracker_fleet", fleet, {}, templ + "/fleet.json"}};
    if (flags.has("compare"))
        candidates.push_back({"compared", flags.get_string("compare", ""), {}, templ + "/compared.json"});
    for (int r = 0; r < runs; r++)
        for (Candidate &c : candidates) {
            RunFigures f = run_fleet(c.path, dir, c.out);
            printf("run %d, %s: %.3f s wall, %.3f s CPU, %.1f KB read per device (disk: %.1f KB)\n", r + 1,
                   c.name.c_str(), f.wall, f.cpu, static_cast<double>(f.rchar) / n / 1024,
                   static_cast<double>(f.read_bytes) / n / 1024);
            if (f.status != 0) {
                fprintf(stderr, "%s ended with status %d\n", c.path.c_str(), f.status);
                kill(holder, SIGKILL);
                return 1;
            }
            c.figures.push_back(f);
        }
    for (Candidate &c : candidates)
        c.syscalls = count_syscalls(c.path, dir, templ);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);

    // The rows: one per device, the online ones online, the last day counted.
    std::string json = read_whole(candidates[0].out);
    size_t rows = static_cast<size_t>(std::count(json.begin(), json.end(), '\n'));
    size_t online_rows = 0;
    for (size_t at = 0; (at = json.find("\"online\":true", at)) != std::string::npos; at++)
        online_rows++;
    size_t counted = 0;
    std::string want = "\"reports_24h\":" + std::to_string(in_day) + ",";
    for (size_t at = 0; (at = json.find(want, at)) != std::string::npos; at++)
        counted++;
    bool ok = rows == static_cast<size_t>(n) && online_rows == static_cast<size_t>(online) &&
              counted == static_cast<size_t>(n);
    bool same = candidates.size() < 2 || read_whole(candidates[1].out) == json;

    printf("\n== fleet results ==\n");
    printf("rows: %zu, online %zu, last day counted right in %zu%s\n", rows, online_rows, counted,
           ok ? "" : "  (WRONG)");
    if (candidates.size() > 1)
        printf("rows of %s: %s\n", candidates[1].path.c_str(), same ? "the same, byte for byte" : "DIFFERENT");
    std::vector<RunFigures> medians;
    for (Candidate &c : candidates) {
        std::sort(c.figures.begin(), c.figures.end(),
                  [](const RunFigures &a, const RunFigures &b) { return a.wall < b.wall; });
        const RunFigures &median = c.figures[c.figures.size() / 2];
        medians.push_back(median);
        printf("%s (%s):\n", c.name.c_str(), c.path.c_str());
        printf("  whole fleet:      %.3f s wall (best %.3f s), %.3f s CPU\n", median.wall, c.figures.front().wall,
               median.cpu);
        printf("  per device:       %.1f us wall, %.1f us CPU, %.1f KB read (of %llu MB of files)\n",
               1e6 * median.wall / n, 1e6 * median.cpu / n, static_cast<double>(median.rchar) / n / 1024,
               static_cast<unsigned long long>(2 * size >> 20));
        if (c.syscalls >= 0)
            printf("  system calls:     %.1f per device (%ld in all, counted by strace)\n",
                   static_cast<double>(c.syscalls) / n, c.syscalls);
        else
            printf("  system calls:     not counted (strace, from the Debian package strace, is needed)\n");
    }
    if (candidates.size() > 1)
        printf("compared / tracker_fleet: wall %.2f, CPU %.2f, bytes read %.2f\n", medians[1].wall / medians[0].wall,
               medians[1].cpu / medians[0].cpu,
               static_cast<double>(medians[1].rchar) / static_cast<double>(std::max<uint64_t>(1, medians[0].rchar)));
    printf("goal: the whole fleet under 1 s: %s\n", medians[0].wall < 1.0 ? "PASS" : "FAIL");
    if (!flags.has("keep-dir"))
        std::filesystem::remove_all(templ);
    ok = ok && same;
    return ok ? 0 : 1;
}
