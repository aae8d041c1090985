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
// share; every file that changed belongs to the IMEI the connection is logged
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
#include <map>
#include <string>
#include <sys/stat.h>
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

// Size and change time of each file of the working directory.
using DirState = std::map<std::string, std::pair<off_t, int64_t>>;

DirState dir_state()
{
    DirState out;
    DIR *d = opendir(".");
    if (d == nullptr)
        fuzz_fail(kTarget, "cannot read the working directory");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            out[e->d_name] = {st.st_size, static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    }
    closedir(d);
    return out;
}

bool belongs(const std::string &name, const char *imei)
{
    return imei[0] != '\0' && name.compare(0, strlen(imei), imei) == 0;
}

// Files that are new or whose size changed must be named after the IMEI.
// Change times alone are not compared: a rename or a sync of another file
// does not write into it.
void check_written(const DirState &before, const DirState &after, const char *imei, const char *old_imei)
{
    for (const auto &[name, st] : after) {
        auto it = before.find(name);
        bool written = it == before.end() || it->second.first != st.first;
        if (written && !belongs(name, imei) && !belongs(name, old_imei))
            fuzz_fail(kTarget, "a file not of the logged-in IMEI was written");
    }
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
    DirState files = dir_state();
    for (const auto &entry : files) {
        const std::string &name = entry.first;
        if (name.size() < 8 || name.compare(name.size() - 8, 8, ".log.txt") != 0)
            continue;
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
    DirState files;       // as the last step left them: nothing else writes here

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
        DirState after = dir_state();
        check_written(files, after, c.imei, old_imei);
        files.swap(after);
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
        Run run{d, (options & 2) != 0, 0, {}};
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
