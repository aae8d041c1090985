// SPDX-License-Identifier: Apache-2.0
// The protocol step of one connection, fed the input in chunks whose sizes
// and clock moves the input chooses, optionally after a valid login.
//
// Input: one byte of options (bit 0: log in first; bit 1: a slow tracker that
// reads 16 bytes a pass), then chunks, each a control byte and its bytes. The
// control byte's low 6 bits give the chunk's length less one (63: the whole
// rest), its top 2 bits the seconds that pass before it: 0, 1, 61 or 301.
//
// Checks, at every step: the output queue and the input buffer within their
// sizes, every packet sent well formed, no device-file line buffer beyond its
// share; every file written belongs to the IMEI the connection is logged
// in as (or was, when the step changed it); syncs of the device files bounded
// by the steps that take a packet or run out of input, so that stray bytes
// cost no sync each. At the end: no diagnostic-log line longer than a line can
// be made, and no more stray-byte lines in a minute than two windows allow.
#include "connection_driver.h"
#include "device_files.h"
#include "fuzz_entry.h"
#include "fuzz_support.h"
#include "stray_input.h"
#include "ZR12_protocol.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <vector>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr const char *kTarget = "protocol_step";
constexpr const char *kImei = "0123456789ABCDEF";
constexpr int64_t kMoves[4] = {0, 1, 61, 301};
constexpr size_t kSlowRead = 16;
constexpr int kStepsPerPass = 10000;

// Syncs of the device streams of the record being driven, counted while a
// step runs. fsync and fdatasync are taken over for the whole program: the
// calls go on to the kernel unchanged.
Connection *g_counted = nullptr;
uint64_t g_syncs = 0;

void count_sync(int fd)
{
    if (g_counted == nullptr)
        return;
    for (size_t i = 0; i < kDeviceStreams; i++) {
        DeviceStream *s = device_stream(*g_counted, static_cast<DeviceFile>(i));
        if (s != nullptr && s->fd == fd)
            g_syncs++;
    }
}

// The files written in the working directory, as the kernel tells of them:
// created, written to, truncated or renamed into place.
class WriteWatch {
  public:
    WriteWatch()
    {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        FUZZ_CHECK(kTarget, fd_ >= 0, "inotify_init1 failed");
    }
    // Watches the working directory from here on, forgetting what was before.
    void start()
    {
        if (wd_ < 0)
            wd_ = inotify_add_watch(fd_, ".", IN_CREATE | IN_MODIFY | IN_MOVED_TO);
        FUZZ_CHECK(kTarget, wd_ >= 0, "inotify_add_watch failed");
        std::vector<std::string> ignored;
        take(ignored);
    }
    // Names of the files written since the last call.
    void take(std::vector<std::string> &names)
    {
        names.clear();
        alignas(inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0)
                return;
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if (e->len > 0)
                    names.emplace_back(e->name);
                p += sizeof(inotify_event) + e->len;
            }
        }
    }

  private:
    int fd_ = -1;
    int wd_ = -1;
};

bool belongs(const std::string &name, const char *imei)
{
    return imei[0] != '\0' && name.compare(0, strlen(imei), imei) == 0;
}

// Every file written in a step is named after the IMEI the connection is
// logged in as, or was when the step began (a second login first writes out
// what the first IMEI's files still wait for).
void check_written(const std::vector<std::string> &names, const char *imei, const char *old_imei)
{
    for (const std::string &name : names)
        if (!belongs(name, imei) && !belongs(name, old_imei))
            fuzz_fail(kTarget, "a file not of the logged-in IMEI was written");
}

void check_streams(Connection &c)
{
    for (const DeviceStream &s : c.files.slot)
        FUZZ_CHECK(kTarget, s.whole <= s.len && s.len <= s.cap, "a device-file line buffer beyond its share");
}

// The diagnostic logs once the connection has ended: line lengths, and the
// stray-byte lines of any 60 seconds within two windows' worth.
void check_logs()
{
    DIR *d = opendir(".");
    FUZZ_CHECK(kTarget, d != nullptr, "cannot read the working directory");
    std::vector<std::string> logs;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".log.txt") == 0)
            logs.push_back(name);
    }
    closedir(d);
    for (const std::string &name : logs) {
        std::ifstream in(name, std::ios::binary);
        std::string line;
        std::deque<int64_t> stray;
        while (std::getline(in, line)) {
            FUZZ_CHECK(kTarget, line.size() < kLineMax, "a diagnostic-log line longer than a line can be made");
            if (line.find(",invalid header starting with byte: ") == std::string::npos)
                continue;
            struct tm tm = {};
            FUZZ_CHECK(kTarget, strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) != nullptr,
                       "a stray-byte line without its stamp");
            int64_t t = timegm(&tm);
            stray.push_back(t);
            while (!stray.empty() && stray.front() <= t - kStrayWindow)
                stray.pop_front();
            FUZZ_CHECK(kTarget, stray.size() <= 2 * kStrayLinesPerWindow,
                       "more stray-byte lines in a minute than the log allows");
        }
    }
}

struct Run {
    ConnectionDriver &d;
    bool slow;
    uint64_t earned = 0;  // steps that may sync: a packet taken, a reply queued, the input run dry
    WriteWatch &watch;
    std::vector<std::string> written;

    void one_step()
    {
        Connection &c = d.conn();
        char old_imei[sizeof c.imei];
        memcpy(old_imei, c.imei, sizeof old_imei);
        uint64_t in_before = c.in_len, out_before = c.out_len;

        g_counted = &c;
        d.step();
        g_counted = nullptr;

        bool stray_drop = in_before - c.in_len == 1 && c.out_len <= out_before && process_has_work(c);
        if (!stray_drop)
            earned++;
        watch.take(written);
        check_written(written, c.imei, old_imei);
        check_streams(c);
        FUZZ_CHECK(kTarget, g_syncs <= 4 * earned + 8, "device files synced more often than packets were taken");
    }

    void pass()
    {
        d.begin_pass();
        d.drain(slow ? kSlowRead : kBufSize);
        one_step();
        for (int i = 0; i < kStepsPerPass && process_has_work(d.conn()); i++) {
            d.drain(slow ? kSlowRead : kBufSize);
            one_step();
        }
    }
};

}  // namespace

extern "C" int fdatasync(int fd)
{
    count_sync(fd);
    return static_cast<int>(syscall(SYS_fdatasync, fd));
}

extern "C" int fsync(int fd)
{
    count_sync(fd);
    return static_cast<int>(syscall(SYS_fsync, fd));
}

int fuzz_protocol_step(const uint8_t *data, size_t size)
{
    static ScratchDir dir(kTarget);
    dir.clear();
    ScratchDir::Enter enter(dir);
    InputReader in(data, size);
    uint8_t options = in.byte();
    g_syncs = 0;
    {
        ConnectionDriver d(kTarget);
        static WriteWatch watch;
        watch.start();
        Run run{d, (options & 2) != 0, 0, watch, {}};
        if (options & 1) {
            std::vector<uint8_t> login = ConnectionDriver::login_packet(kImei);
            d.feed(login.data(), login.size());
            run.pass();
        }
        while (!in.empty()) {
            uint8_t control = in.byte();
            size_t want = (control & 0x3F) == 0x3F ? in.left() : (control & 0x3F) + 1u;
            d.advance(kMoves[control >> 6]);
            const uint8_t *p = nullptr;
            size_t n = in.take(want, p);
            // What finds no room in the input buffer waits, as it would in
            // the socket, for the passes after it.
            while (n > 0) {
                size_t fed = d.feed(p, n);
                p += fed;
                n -= fed;
                uint64_t in_before = d.conn().in_len;
                run.pass();
                if (fed == 0 && d.conn().in_len == in_before)
                    break;  // nothing moves: the rest is dropped
            }
        }
        // Time for the idle duties and the stray-byte count of the last minute.
        d.advance(kMoves[2]);
        run.pass();
        d.drain(kBufSize);
    }
    check_logs();
    return 0;
}
