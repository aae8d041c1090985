// SPDX-License-Identifier: Apache-2.0
// Command benchmark: what reaches a tracker from its command file.
//
// (a) Appends while the tracker is online: one tracker logs in, and N lines
//     are appended to its command file, one every interval, by two writer
//     patterns in turn (a writer that opens, appends and closes for every
//     line, and one writer that holds the file open). It counts the lines
//     lost and received more than once, and the latency from the append to
//     the tracker (median and maximum).
// (b) A large command file: a file of short commands is in place when the
//     tracker logs in, and the tracker takes commands as fast as they come.
//     It prints commands delivered per second and the child's CPU per command
//     in a window at the start and in one after the given number of megabytes.
// (c) Rewrites while the tracker is away: the tracker takes the lines of the
//     file and leaves; the file is then written over in one open, as
//     `printf ... > file` does, with those lines and one more, and the
//     tracker comes back. All of them are sent again when the server's
//     parent saw the file cut between the truncation and the write; only the
//     last when it did not (nothing in the file then tells the rewrite from
//     an append). It prints how often each happened in R rounds, and the
//     same when the file is emptied in one open and written in the next.
//
//   command_bench [--part a|b|c|all] [--appends N] [--interval-ms T] [--rounds R]
//                 [--megabytes M] [--after-mb A] [--start-mb S] [--window S]
//                 [--timeout S] [--other-user] [--server PATH] [--keep-dir]
//
// --start-mb S records, before the login, that the first S megabytes of the
// large file were sent already (this server's offset file), so (b) measures
// at that position at once, without the days of diagnostic log that
// delivering them writes first.
//
// --other-user (as root only) runs the server as user 65534 and leaves the
// command file to root, as operators' files are in a packaged installation:
// the server then cannot take a lease on it.

#include "command_file.h"
#include "command_offset.h"
#include "device_names.h"
#include "files.h"
#include "harness.h"
#include "proc_stats.h"
#include "server_process.h"
#include "tracker_client.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#ifndef TRACKER_SERVER_PATH
#define TRACKER_SERVER_PATH "tracker_server"
#endif

namespace {

constexpr const char *kImei = "0123456789ABCDEF";
constexpr double kSettle = 5;  // seconds without a new command before the rest counts as lost

void print_usage()
{
    printf("usage: command_bench [--part a|b|c|all] [--appends N] [--interval-ms T] [--rounds R] [--megabytes M]\n"
           "                     [--after-mb A]"
           " [--start-mb S] [--window S] [--timeout S] [--other-user] [--server PATH] [--keep-dir]\n");
}

struct Config {
    std::string part = "all";
    long rounds = 100;
    long appends = 3000;
    double interval_ms = 2;
    long megabytes = 100;
    long after_mb = 50;
    long start_mb = 0;
    double window = 10;
    double timeout = 900;
    bool other_user = false;
    std::string server_path;
    bool keep_dir = false;
};

/* ---- the tracker's side */

// Reads the server's packets on a thread of its own and hands the text of
// every server command (protocol 0x80) to a callback with the time it arrived.
class CommandReader {
  public:
    using Handler = std::function<void(const std::string &text, double at)>;
    CommandReader(int fd, Handler handler) : fd_(fd), handler_(std::move(handler))
    {
        thread_ = std::thread([this] { run(); });
    }
    ~CommandReader() { stop(); }
    void stop()
    {
        if (!thread_.joinable())
            return;
        stop_ = true;
        thread_.join();
    }
    size_t stray_bytes() const { return stray_; }

  private:
    void run()
    {
        std::string buf;
        char chunk[65536];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n == 0)
                return;
            if (n < 0)
                continue;
            double at = bench::now_seconds();
            buf.append(chunk, static_cast<size_t>(n));
            size_t at_byte = 0;
            while (buf.size() - at_byte >= 5) {
                const auto *b = reinterpret_cast<const uint8_t *>(buf.data() + at_byte);
                if (b[0] != 0x78 || b[1] != 0x78) {
                    stray_++;
                    at_byte++;
                    continue;
                }
                size_t total = static_cast<size_t>(b[2]) + 5;
                if (buf.size() - at_byte < total)
                    break;
                if (b[3] == 0x80 && total >= 15 && b[4] >= 4 && static_cast<size_t>(b[4]) - 4 <= total - 15)
                    handler_(buf.substr(at_byte + 9, static_cast<size_t>(b[4]) - 4), at);
                at_byte += total;
            }
            buf.erase(0, at_byte);
        }
    }

    int fd_;
    Handler handler_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    size_t stray_ = 0;
};

// Starts a server and logs one tracker in; the location file is fresh, so
// the login brings no setup commands.
struct Session {
    std::unique_ptr<tracker::ServerProcess> server;
    std::unique_ptr<tracker::Client> client;
    pid_t child = -1;
};

// Records that the first `consumed` bytes of the command file were sent, as
// the server's offset file holds it.
bool place_offset(const tracker::ServerProcess &server, const std::string &content, uint64_t consumed)
{
    struct stat st;
    if (stat(server.path(std::string(kImei) + ".command.txt").c_str(), &st) != 0)
        return false;
    CommandOffset s{};
    offset_reset(s, static_cast<uint64_t>(st.st_ino));
    s.offset = consumed;
    s.prefix_hash = bytes_hash(kHashStart, content.data(), consumed);
    s.tail_hash = bytes_hash(kHashStart, content.data() + consumed - kTailBytes, kTailBytes);
    s.size_seen = content.size();
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    char rec[kOffsetSlot + 1];
    if (offset_format(s, rec, sizeof rec) != kOffsetSlot)
        return false;
    server.place_file(std::string(kImei) + device_file_suffix(device_file_kind::command_offset), std::string(rec, kOffsetSlot) + std::string(rec, kOffsetSlot));
    return true;
}

bool open_session(const Config &cfg, Session &s, const std::string &command_content, uint64_t consumed = 0)
{
    tracker::ServerOptions options =
        tracker::ServerOptions().with_binary(cfg.server_path).on_real_clock().keeping_dir(cfg.keep_dir);
    if (cfg.other_user)
        options.as_other_user();
    try {
        s.server = std::make_unique<tracker::ServerProcess>(options);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return false;
    }
    s.server->place_file(std::string(kImei) + ".gps.txt", "");
    if (!command_content.empty()) {
        const std::string name = std::string(kImei) + ".command.txt";
        s.server->place_file(name, command_content);
        // A file of many megabytes just written is still being written back:
        // the server's first syncs would wait for it and the first window
        // would measure the disk catching up with the benchmark, not the server.
        int fd = open((s.server->dir() + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fsync(fd);
            close(fd);
        }
    }
    if (consumed > 0 && !place_offset(*s.server, command_content, consumed)) {
        fprintf(stderr, "cannot place the offset file\n");
        return false;
    }
    s.client = std::make_unique<tracker::Client>(s.server->port());
    if (!s.client->connected() || !s.client->send(tracker::login_packet(kImei, 1))) {
        fprintf(stderr, "the tracker could not connect\n");
        return false;
    }
    for (int i = 0; i < 200 && s.child < 0; i++) {
        std::vector<pid_t> kids = s.server->children();
        if (!kids.empty())
            s.child = kids.front();
        else
            bench::sleep_for(0.01);
    }
    if (s.child < 0) {
        fprintf(stderr, "no child serves the tracker\n");
        return false;
    }
    return true;
}

double child_cpu(pid_t pid)
{
    bench::ProcSample s;
    if (!bench::read_proc_sample(pid, s))
        return -1;
    return s.run_ns > 0 ? static_cast<double>(s.run_ns) * 1e-9 : static_cast<double>(s.ticks) / 100.0;
}

/* ---- (c) rewrites while the tracker is away */

// The commands a connection receives until none has come for a second.
long take_commands(tracker::Client &client)
{
    tracker::Bytes got;
    for (int quiet_ms = 0; quiet_ms < 1000 && !bench::stop_requested();) {
        tracker::Bytes more = client.read_for(100);
        quiet_ms = more.empty() ? quiet_ms + 100 : 0;
        got += more;
    }
    return static_cast<long>(tracker::command_texts(got).size());
}

// two_opens: the file is emptied in one open and written in the next, at
// once, as `: > file; printf ... >> file` does; else in one open.
bool run_away_rewrites(const Config &cfg, bool two_opens, long &caught, long &missed, long &other)
{
    const std::string line = "WHERE#\n";
    std::string content = line + line + line;
    Session s;
    if (!open_session(cfg, s, content))
        return false;
    const std::string path = s.server->path(std::string(kImei) + ".command.txt");
    // Held open, so the server never empties the file: as with an operator's
    // file in a packaged installation.
    int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    take_commands(*s.client);
    for (long round = 0; round < cfg.rounds && !bench::stop_requested(); round++) {
        s.client.reset();
        bench::wait_children_gone(*s.server, 30);
        bench::sleep_for(0.05);  // the parent has taken the child's end
        content += line;
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (two_opens && fd >= 0) {
            close(fd);
            fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        }
        if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
            fprintf(stderr, "cannot write the command file: %s\n", strerror(errno));
            return false;
        }
        close(fd);
        s.client = std::make_unique<tracker::Client>(s.server->port());
        if (!s.client->connected() || !s.client->send(tracker::login_packet(kImei, 1))) {
            fprintf(stderr, "the tracker could not connect\n");
            return false;
        }
        long n = take_commands(*s.client);
        if (n == static_cast<long>(content.size() / line.size()))
            caught++;
        else if (n == 1)
            missed++;
        else
            other++;
    }
    if (reader >= 0)
        close(reader);
    return true;
}

/* ---- (a) appends while the tracker is online */

struct AppendFigures {
    long received = 0, lost = 0, duplicated = 0, out_of_order = 0, foreign = 0;
    double median_ms = 0, max_ms = 0;
};

std::string append_line(char pattern, long i)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%c%06ld#\n", pattern, i);
    return buf;
}

bool run_appends(const Config &cfg, bool hold_open, AppendFigures &f)
{
    Session s;
    if (!open_session(cfg, s, ""))
        return false;
    const char pattern = hold_open ? 'H' : 'O';
    const long n = cfg.appends;
    std::vector<double> appended(static_cast<size_t>(n), -1), first_seen(static_cast<size_t>(n), -1);
    std::vector<int> seen(static_cast<size_t>(n), 0);
    std::mutex m;
    long last_index = -1;
    double last_arrival = bench::now_seconds();
    CommandReader reader(s.client->fd(), [&](const std::string &text, double at) {
        std::lock_guard<std::mutex> lock(m);
        long i = -1;
        if (text.size() == 9 && text[0] == pattern && text[7] == '#' && text[8] == '\n')
            i = strtol(text.substr(1, 6).c_str(), nullptr, 10);
        if (i < 0 || i >= n) {
            f.foreign++;
            return;
        }
        f.received++;
        last_arrival = at;
        if (seen[static_cast<size_t>(i)]++ == 0)
            first_seen[static_cast<size_t>(i)] = at;
        if (i < last_index)
            f.out_of_order++;
        last_index = i;
    });

    // Wait for the login to settle before the first append.
    bench::sleep_for(0.3);
    const std::string path = s.server->path(std::string(kImei) + ".command.txt");
    int held = -1;
    if (hold_open) {
        held = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (held < 0) {
            fprintf(stderr, "cannot open %s: %s\n", path.c_str(), strerror(errno));
            return false;
        }
    }
    const double t0 = bench::now_seconds();
    for (long i = 0; i < n && !bench::stop_requested(); i++) {
        double due = t0 + static_cast<double>(i) * cfg.interval_ms / 1000.0;
        double wait = due - bench::now_seconds();
        if (wait > 0)
            bench::sleep_for(wait);
        std::string line = append_line(pattern, i);
        int fd = hold_open ? held : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            fprintf(stderr, "append %ld failed: %s\n", i, strerror(errno));
            return false;
        }
        double at = bench::now_seconds();
        if (!hold_open)
            close(fd);
        std::lock_guard<std::mutex> lock(m);
        appended[static_cast<size_t>(i)] = at;
    }
    if (hold_open)
        close(held);

    // The rest arrives, or nothing more comes for kSettle seconds.
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m);
            long distinct = 0;
            for (int v : seen)
                distinct += v > 0;
            if (distinct == n || bench::now_seconds() - std::max(last_arrival, t0) > kSettle ||
                bench::stop_requested())
                break;
        }
        bench::sleep_for(0.05);
    }
    reader.stop();

    std::vector<double> latencies;
    for (long i = 0; i < n; i++) {
        size_t k = static_cast<size_t>(i);
        if (seen[k] == 0)
            f.lost++;
        else
            latencies.push_back((first_seen[k] - appended[k]) * 1000.0);
        if (seen[k] > 1)
            f.duplicated += seen[k] - 1;
    }
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        f.median_ms = latencies[latencies.size() / 2];
        f.max_ms = latencies.back();
    }
    return true;
}

/* ---- (b) a large command file */

struct Window {
    double seconds = 0;
    long commands = 0;
    double cpu = 0;
    bool reached = false;
};

std::string big_line(long i)
{
    char buf[16];
    snprintf(buf, sizeof buf, "B%07ld#\n", i % 10000000);
    return buf;
}

bool run_large_file(const Config &cfg, Window &start, Window &later, long &wrong, double &elapsed, long &delivered)
{
    const long lines = cfg.megabytes * 100000;  // 10-byte lines: 100,000 per megabyte
    std::string content;
    content.reserve(static_cast<size_t>(lines) * 10);
    for (long i = 0; i < lines; i++)
        content += big_line(i);
    printf("  writing a command file of %ld lines (%.1f MB)...\n", lines, static_cast<double>(content.size()) / 1e6);
    fflush(stdout);

    Session s;
    const long first_line = cfg.start_mb * 100000;
    if (!open_session(cfg, s, content, static_cast<uint64_t>(first_line) * 10))
        return false;
    content.clear();
    content.shrink_to_fit();

    std::atomic<long> count{first_line};
    std::atomic<long> bad{0};
    CommandReader reader(s.client->fd(), [&](const std::string &text, double) {
        long c = count.load();
        if (text != big_line(c))
            bad++;
        count.store(c + 1);
    });

    auto measure = [&](Window &w) {
        long c0 = count.load();
        double cpu0 = child_cpu(s.child), t0 = bench::now_seconds();
        bench::sleep_for(cfg.window);
        w.seconds = bench::now_seconds() - t0;
        w.commands = count.load() - c0;
        w.cpu = child_cpu(s.child) - cpu0;
        w.reached = true;
    };

    const double begin = bench::now_seconds();
    // The first window opens with the first command.
    while (count.load() == first_line && bench::now_seconds() - begin < 30 && !bench::stop_requested())
        bench::sleep_for(0.01);
    measure(start);

    // The idle limit counts from the last byte received: a status packet
    // now and then keeps the connection.
    const long later_at = cfg.after_mb * 100000;
    double last_keepalive = bench::now_seconds();
    long keepalive_serial = 2;
    while (count.load() < later_at && bench::now_seconds() - begin < cfg.timeout && !bench::stop_requested()) {
        bench::sleep_for(0.2);
        if (bench::now_seconds() - last_keepalive > 60) {
            s.client->send(tracker::short_packet(0x13, tracker::from_hex("AD 06 04 00"),
                                                 static_cast<uint16_t>(keepalive_serial++)));
            last_keepalive = bench::now_seconds();
        }
    }
    if (count.load() >= later_at)
        measure(later);
    elapsed = bench::now_seconds() - begin;
    delivered = count.load() - first_line;
    wrong = bad.load();
    reader.stop();
    return true;
}

void print_window(const char *name, const Window &w)
{
    if (!w.reached) {
        printf("  %-24s not reached\n", name);
        return;
    }
    double rate = static_cast<double>(w.commands) / w.seconds;
    printf("  %-24s %8.0f commands/s  %7.2f us child CPU per command  (%ld commands in %.1f s, %.2f s CPU)\n", name,
           rate, w.commands > 0 ? w.cpu * 1e6 / static_cast<double>(w.commands) : 0.0, w.commands, w.seconds, w.cpu);
}

} // namespace

int main(int argc, char **argv)
{
    bench::install_stop_handlers();
    bench::Flags flags(argc, argv);
    int status = bench::check_flags(flags,
                                    {"part", "rounds", "appends", "interval-ms", "megabytes", "after-mb", "start-mb", "window",
                                     "timeout", "other-user", "server", "keep-dir"},
                                    print_usage);
    if (status >= 0)
        return status;
    Config cfg;
    cfg.part = flags.get_string("part", "all");
    cfg.rounds = flags.get_long("rounds", 100);
    cfg.appends = flags.get_long("appends", 3000);
    cfg.interval_ms = flags.get_double("interval-ms", 2);
    cfg.megabytes = flags.get_long("megabytes", 100);
    cfg.after_mb = flags.get_long("after-mb", 50);
    cfg.start_mb = flags.get_long("start-mb", 0);
    cfg.window = flags.get_double("window", 10);
    cfg.timeout = flags.get_double("timeout", 900);
    cfg.other_user = flags.has("other-user");
    cfg.server_path = flags.get_string("server", TRACKER_SERVER_PATH);
    cfg.keep_dir = flags.has("keep-dir");
    if (cfg.part == "both")
        cfg.part = "all";  // as before part (c) came
    if ((cfg.part != "a" && cfg.part != "b" && cfg.part != "c" && cfg.part != "all") || cfg.rounds <= 0 || cfg.appends <= 0 || cfg.appends > 999999 ||
        cfg.interval_ms < 0 || cfg.megabytes <= 0 || cfg.megabytes > 100 || cfg.after_mb < 0 ||
        cfg.after_mb >= cfg.megabytes || cfg.start_mb < 0 || cfg.start_mb > cfg.after_mb || cfg.window <= 0) {
        print_usage();
        return 2;
    }
    if (cfg.other_user && getuid() != 0) {
        fprintf(stderr, "--other-user needs root\n");
        return 2;
    }
    printf("server: %s%s\n", cfg.server_path.c_str(), cfg.other_user ? " (as user 65534; command file of root)" : "");

    bool ok = true;
    if (cfg.part == "a" || cfg.part == "all") {
        printf("\n(a) %ld appends, one every %.1f ms, while the tracker is online\n", cfg.appends, cfg.interval_ms);
        for (bool hold : {false, true}) {
            AppendFigures f;
            if (!run_appends(cfg, hold, f)) {
                ok = false;
                continue;
            }
            printf("  %-30s lost %ld, duplicated %ld, out of order %ld; latency median %.1f ms, max %.1f ms"
                   " (%ld received%s)\n",
                   hold ? "one writer holding the file:" : "open-append-close writer:", f.lost, f.duplicated,
                   f.out_of_order, f.median_ms, f.max_ms, f.received,
                   f.foreign > 0 ? (", " + std::to_string(f.foreign) + " other commands").c_str() : "");
            fflush(stdout);
            ok = ok && f.lost == 0 && f.duplicated == 0 && f.out_of_order == 0;
        }
    }
    if ((cfg.part == "b" || cfg.part == "all") && !bench::stop_requested()) {
        printf("\n(b) a command file of %ld MB of 10-byte commands, the tracker reading at full speed\n",
               cfg.megabytes);
        Window start, later;
        long wrong = 0, delivered = 0;
        double elapsed = 0;
        if (!run_large_file(cfg, start, later, wrong, elapsed, delivered)) {
            ok = false;
        } else {
            std::string first = cfg.start_mb > 0 ? "from " + std::to_string(cfg.start_mb) + " MB on:" : "at the start:";
            print_window(first.c_str(), start);
            std::string name = "after " + std::to_string(cfg.after_mb) + " MB:";
            print_window(name.c_str(), later);
            printf("  %ld commands delivered in %.0f s (%.1f MB more), %ld not the expected next line\n", delivered,
                   elapsed, static_cast<double>(delivered) * 10 / 1e6, wrong);
            if (start.reached && later.reached && start.commands > 0) {
                double ratio = (static_cast<double>(later.commands) / later.seconds) /
                               (static_cast<double>(start.commands) / start.seconds);
                printf("  rate after %ld MB / rate at the start: %.2f (goal: within 0.8 to 1.2)\n", cfg.after_mb,
                       ratio);
            }
            ok = ok && wrong == 0 && later.reached;
        }
    }
    if ((cfg.part == "c" || cfg.part == "all") && !bench::stop_requested()) {
        printf("\n(c) %ld rewrites (one line more each time) while the tracker is away\n", cfg.rounds);
        for (bool two_opens : {false, true}) {
            long caught = 0, missed = 0, other = 0;
            if (!run_away_rewrites(cfg, two_opens, caught, missed, other)) {
                ok = false;
                continue;
            }
            printf("  %-34s read from the start (the cut was seen) %ld, only the new line %ld, other %ld\n",
                   two_opens ? "emptied, then written (two opens):" : "written over in one open:", caught, missed,
                   other);
            fflush(stdout);
            ok = ok && other == 0;
        }
    }
    printf("\n%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
