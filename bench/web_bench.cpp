// SPDX-License-Identifier: Apache-2.0
// tracker_web under load. First the fleet page with 10,000 devices in
// headless Chromium: the time from the start of the navigation until the
// table and the map's markers are drawn. Then 100 open live streams while
// 1,000 devices each have a location line stored once a second: the
// program's CPU time per event, and the delay from a stored line to its
// event at the streams (median, 99th percentile, worst).
//
// The stored lines are appended by the benchmark itself, as the server
// appends them, so that the machine's cores go to tracker_web and not to
// a thousand simulated trackers and their server processes. The "served"
// part does the same through a real tracker_server fed by tracker_sim (1,000
// trackers, a report a second each): a line counts as stored when the
// benchmark's own inotify watch on the server's folder sees the location
// file change, and the line then read from its end is matched with the
// event that carries its device and stamp.
//
//   web_bench [page | streams | served]
#include "files.h"
#include "harness.h"
#include "proc_stats.h"
#include "server_process.h"
#include "utc_stamp.h"
#include "web_kit.h"
#include "webdriver.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/inotify.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kPageDevices = 10000;
constexpr int kStreams = 100;
constexpr int kReporting = 1000;
constexpr int kSeconds = 20;

std::string imei_of(int i)
{
    char text[17];
    snprintf(text, sizeof text, "%016llX", 0x0350000000000000ull + static_cast<unsigned long long>(i));
    return text;
}

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fill(const std::string &dir, int devices)
{
    int64_t t = time(nullptr) - 3600;
    for (int i = 0; i < devices; i++) {
        std::string lines;
        double lat = -60 + (i % 120), lon = -170 + (i / 120 % 340);
        for (int k = 0; k < 5; k++)
            lines += webtest::fix_line(t + k * 10, lat + k * 0.001, lon + k * 0.001);
        tracker::write_file(dir + "/" + imei_of(i) + ".gps.txt", lines);
        tracker::write_file(dir + "/" + imei_of(i) + ".presence",
                            "since=2024-05-06T07:08:09Z\naddress=192.0.2.1\nport=40000\npid=1\n");
    }
}

// Opens `streams` live streams on the web server and calls `key_of` with
// each whole event and the time it arrived. A non-empty key is a stored
// line's: its delay is the arrival less the time in `stored` under it.
struct StreamReaders {
    std::mutex mutex;
    std::map<std::string, double> stored;
    std::vector<double> delays;
    std::atomic<bool> done{false};
    std::atomic<long> received{0}, matched{0};
    std::vector<std::thread> threads;

    void start(const std::string &base, int streams, int read_timeout_s,
               std::function<std::string(const std::string &event)> key_of)
    {
        for (int s = 0; s < streams; s++)
            threads.emplace_back([this, base, read_timeout_s, key_of] {
                httplib::Client c(base);
                c.set_read_timeout(read_timeout_s, 0);
                std::string pending;
                c.Get("/api/events", [&](const char *data, size_t n) {
                    double at = now_s();
                    pending.append(data, n);
                    size_t end;
                    while ((end = pending.find("\n\n")) != std::string::npos) {
                        std::string key = key_of(pending.substr(0, end));
                        pending.erase(0, end + 2);
                        if (key.empty())
                            continue;
                        received++;
                        std::lock_guard<std::mutex> lock(mutex);
                        auto it = stored.find(key);
                        if (it != stored.end()) {
                            delays.push_back(at - it->second);
                            matched++;
                        }
                    }
                    return !done.load();
                });
            });
    }
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// tracker_web's CPU per stored line and per event sent over the part's
// elapsed time and the 2 s that followed, and the delays from stored line to
// event.
void print_stream_costs(const char *part, double cpu, double elapsed, long lines, const StreamReaders &r)
{
    printf("%s: tracker_web CPU %.2f s over %.1f s (%.0f%% of one core): %.1f us per stored line, "
           "%.2f us per event sent\n",
           part, cpu, elapsed + 2, 100 * cpu / (elapsed + 2), 1e6 * cpu / static_cast<double>(std::max(1L, lines)),
           1e6 * cpu / static_cast<double>(std::max(1L, r.received.load())));
    printf("%s: stored line to event: median %.1f ms, p99 %.1f ms, worst %.1f ms (goal p99 under 1 s)\n", part,
           1000 * percentile(r.delays, 0.5), 1000 * percentile(r.delays, 0.99), 1000 * percentile(r.delays, 1.0));
}

void fleet_page()
{
    char tmpl[] = "/tmp/web_bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    fill(dir, kPageDevices);
    {
        webtest::WebProcess web(dir, {});
        webtest::browser b(dir);
        if (!b.ok()) {
            printf("fleet page: no browser: %s\n", b.error().c_str());
        } else {
            std::vector<double> times;
            for (int run = 0; run < 5; run++) {
                b.go(web.base() + "/");
                nlohmann::json ms;
                tracker::wait_until([&] {
                    ms = b.run("return window.fleetDrawnMs === undefined ? null : window.fleetDrawnMs;");
                    return ms.is_number();
                }, 120000);
                if (!ms.is_number())
                    break;
                nlohmann::json rows = b.run("return Number(document.body.dataset.loaded);");
                nlohmann::json steps = b.run("return window.fleetSteps || null;");
                if (steps.is_object()) {
                    auto at = [&](const char *k) { return steps.value(k, 0.0) / 1000; };
                    printf("  the script asked for the list at %.2f s, had it at %.2f s, rows made at %.2f s, "
                           "table at %.2f s, markers at %.2f s\n",
                           at("asked"), at("fetched"), at("rows"), at("table"), at("markers"));
                }
                times.push_back(ms.get<double>() / 1000);
                printf("fleet page, %d devices: run %d: table (%d rows) and map drawn %.2f s after navigation\n",
                       kPageDevices, run + 1, rows.get<int>(), ms.get<double>() / 1000);
            }
            if (!times.empty())
                printf("fleet page, %d devices: median %.2f s (goal under 2 s)\n", kPageDevices,
                       percentile(times, 0.5));
        }
    }
    std::filesystem::remove_all(dir);
}

void live_streams()
{
    char tmpl[] = "/tmp/web_bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    fill(dir, kReporting);
    webtest::WebProcess web(dir, {});

    // When each line was stored, by the text of its position.
    StreamReaders r;
    r.start(web.base(), kStreams, kSeconds + 30, [](const std::string &event) {
        size_t p = event.find("\"position\":\"");
        if (p == std::string::npos)
            return std::string();
        return event.substr(p + 12, event.find('"', p + 12) - p - 12);
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));

    bench::ProcSample before{}, after{};
    bench::read_proc_sample(web.process().pid(), before);
    double start = now_s();
    long lines = 0;
    std::vector<int> fds;
    for (int i = 0; i < kReporting; i++)
        fds.push_back(open((dir + "/" + imei_of(i) + ".gps.txt").c_str(), O_WRONLY | O_APPEND));
    // Each device once a second, spread evenly over the second; each line's
    // position unique, so that its event tells which line it is.
    for (long n = 0; n < static_cast<long>(kReporting) * kSeconds; n++) {
        double due = start + static_cast<double>(n) / kReporting;
        double wait = due - now_s();
        if (wait > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        int i = static_cast<int>(n % kReporting);
        std::string line = webtest::fix_line(time(nullptr), 10 + n / 1000000.0, 20 + n / 1000000.0);
        std::string key = line.substr(21, line.find(',', line.find(',', 21) + 1) - 21);
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.stored[key] = now_s();
        }
        if (write(fds[i], line.data(), line.size()) == static_cast<ssize_t>(line.size()))
            lines++;
    }
    double elapsed = now_s() - start;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bench::read_proc_sample(web.process().pid(), after);
    for (int fd : fds)
        close(fd);
    r.done = true;
    // One more line wakes every stream so that it sees the end.
    std::string line = webtest::fix_line(time(nullptr), 1, 1);
    int fd = open((dir + "/" + imei_of(0) + ".gps.txt").c_str(), O_WRONLY | O_APPEND);
    if (write(fd, line.data(), line.size()) < 0)
        perror("write");
    close(fd);
    for (auto &t : r.threads)
        t.join();

    double cpu = static_cast<double>(after.ticks - before.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::lock_guard<std::mutex> lock(r.mutex);
    printf("live streams: %d streams, %d devices each storing a line a second, %.1f s: %ld lines stored, "
           "%ld events received (%.1f per line per stream)\n",
           kStreams, kReporting, elapsed, lines, r.received.load(),
           static_cast<double>(r.received.load()) / static_cast<double>(std::max(1L, lines)) / kStreams);
    print_stream_costs("live streams", cpu, elapsed, lines, r);
    std::filesystem::remove_all(dir);
}

// The device and stamp of a stored location line, as one key.
std::string line_key(const std::string &imei, int64_t stamp)
{
    return imei + "@" + std::to_string(stamp);
}

// The stamp of the last whole line of the file; 0 when there is none.
int64_t last_stamp(int dir_fd, const char *name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[512];
    off_t end = lseek(fd, 0, SEEK_END);
    off_t from = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n = pread(fd, buf, sizeof buf, from);
    close(fd);
    if (n <= 0 || buf[n - 1] != '\n')
        return 0;
    ssize_t start = n - 1;
    while (start > 0 && buf[start - 1] != '\n')
        start--;
    int64_t t = 0;
    return stamp_time(buf + start, kStampLength, t) ? t : 0;
}

void served_streams()
{
    std::unique_ptr<tracker::ServerProcess> server = bench::start_server(TRACKER_SERVER_PATH, {}, false);
    if (!server) {
        printf("served streams: tracker_server did not start\n");
        return;
    }
    const std::string dir = server->dir();
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (dir_fd < 0 || watch < 0 || inotify_add_watch(watch, dir.c_str(), IN_MODIFY) < 0) {
        printf("served streams: cannot watch %s\n", dir.c_str());
        return;
    }
    std::unique_ptr<tracker::ServerProcess> sim;
    try {
        sim = std::make_unique<tracker::ServerProcess>(
            tracker::ServerOptions()
                .with_binary(TRACKER_SIM_PATH)
                .with_args({"--port", std::to_string(server->port()), "--trackers", std::to_string(kReporting),
                            "--interval", "1"})
                .not_waiting()
                .on_real_clock());
    } catch (const std::exception &e) {
        printf("served streams: tracker_sim did not start: %s\n", e.what());
        return;
    }
    // Every tracker logged in: its log file is there.
    bool all_in = tracker::wait_until([&] {
        size_t logs = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            logs += e.path().string().ends_with(".log.txt");
        return logs >= static_cast<size_t>(kReporting);
    }, 120000);
    printf("served streams: %d simulated trackers %s\n", kReporting, all_in ? "logged in" : "NOT all logged in");

    webtest::WebProcess web(dir, {});
    StreamReaders r;
    r.start(web.base(), kStreams, kSeconds + 60, [](const std::string &event) {
        size_t i = event.find("\"imei\":\"");
        size_t t = event.find("\"report_time\":");
        if (i == std::string::npos || t == std::string::npos ||
            event.find("\"changed\":[\"position\"") == std::string::npos)
            return std::string();
        return line_key(event.substr(i + 8, 16), strtoll(event.c_str() + t + 14, nullptr, 10));
    });
    std::this_thread::sleep_for(std::chrono::seconds(2));

    bench::ProcSample before{}, after{};
    bench::read_proc_sample(web.process().pid(), before);
    double start = now_s();
    long lines = 0;
    alignas(inotify_event) char buf[64 * 1024];
    while (now_s() - start < kSeconds) {
        pollfd pfd = {watch, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0)
            continue;
        ssize_t n = read(watch, buf, sizeof buf);
        double at = now_s();
        for (char *p = buf; n > 0 && p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            p += sizeof(inotify_event) + e->len;
            std::string name = e->len > 0 ? e->name : "";
            if (name.size() != 16 + 8 || !name.ends_with(".gps.txt"))
                continue;
            int64_t t = last_stamp(dir_fd, name.c_str());
            if (t == 0)
                continue;
            std::lock_guard<std::mutex> lock(r.mutex);
            if (r.stored.emplace(line_key(name.substr(0, 16), t), at).second)
                lines++;
        }
    }
    double elapsed = now_s() - start;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bench::read_proc_sample(web.process().pid(), after);
    r.done = true;
    for (auto &t : r.threads)
        t.join();
    sim->stop();
    server->stop();
    close(watch);
    close(dir_fd);

    double cpu = static_cast<double>(after.ticks - before.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::lock_guard<std::mutex> lock(r.mutex);
    printf("served streams: %d streams, %d trackers of tracker_sim reporting once a second through tracker_server, "
           "%.1f s: %ld lines seen stored, %ld position events received (%.1f per line per stream), %ld matched\n",
           kStreams, kReporting, elapsed, lines, r.received.load(),
           static_cast<double>(r.received.load()) / static_cast<double>(std::max(1L, lines)) / kStreams, r.matched.load());
    print_stream_costs("served streams", cpu, elapsed, lines, r);
}

} // namespace

int main(int argc, char **argv)
{
    // "page", "streams" or "served" runs that part alone.
    std::string only = argc > 1 ? argv[1] : "";
    if (only != "" && only != "page" && only != "streams" && only != "served") {
        fprintf(stderr, "usage: web_bench [page | streams | served]\n");
        return 2;
    }
    bench::raise_nofile_limit(4 * kReporting + 1024);
    if (only == "" || only == "page")
        fleet_page();
    if (only == "" || only == "streams")
        live_streams();
    if (only == "" || only == "served")
        served_streams();
    return 0;
}
