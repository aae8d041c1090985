// SPDX-License-Identifier: Apache-2.0
// The running tracker_server and its device files when things go wrong: a
// full disk, files replaced by a symlink or a FIFO, and a connection that
// logs in under a second IMEI.
#include "files.h"
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sched.h>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;
using tracker::short_packet;

constexpr int kWaitMs = tracker::kEventWaitMs;
constexpr int kQuietMs = 1500;  // longer than the once-a-second attempts at a failing file
constexpr const char *kImei = "0123456789ABCDEF";
constexpr const char *kHost = "gw.example.net";

const std::string kGps = std::string(kImei) + ".gps.txt";
const std::string kLog = std::string(kImei) + ".log.txt";
const std::string kEvent = std::string(kImei) + ".event.txt";

Bytes reply(uint8_t protocol, uint16_t serial) { return short_packet(protocol, "", serial); }
Bytes status_packet(uint16_t serial) { return short_packet(0x13, tracker::from_hex("46 06 04 00"), serial); }

Bytes location(int i) { return short_packet(0x12, tracker::numbered_location_data(i), static_cast<uint16_t>(100 + i)); }
std::string location_line(int i) { return tracker::numbered_location_line(i); }

std::string location_lines(int from, int to)
{
    std::string out;
    for (int i = from; i < to; i++)
        out += location_line(i);
    return out;
}

// Every line of a diagnostic log is whole: it begins with a stamp and the
// text ends with a line end. Returns the first line that is not, or "".
std::string first_torn_log_line(const std::string &text)
{
    if (!text.empty() && text.back() != '\n')
        return "no line end at the end of the file";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        bool stamped = line.size() > 21 && line[4] == '-' && line[10] == 'T' && line[19] == 'Z' && line[20] == ',';
        if (!stamped)
            return line;
    }
    return "";
}

// A device that stored a location a moment ago: its login is answered
// without setup commands.
void seen_now(const ServerProcess &server)
{
    tracker::write_file(server.path(kGps), "");
    server.set_mtime(kGps, time(nullptr));
}

/* ---- taking the disk's room away and giving it back */

// A 256 KiB tmpfs as the server's working directory, mounted in a mount
// namespace of this test process alone; the server inherits it.
bool mount_small_tmpfs(const std::string &dir)
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256k,mode=0755") == 0;
}

// Fills what room is left with a file of the test's own.
void fill_tmpfs(ServerProcess &server)
{
    int fd = open(server.path("filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

void free_tmpfs(ServerProcess &server) { ASSERT_EQ(unlink(server.path("filler").c_str()), 0); }

// The connection's child may not grow any file past the size the largest
// device file has now, plus a little; the server ignores SIGXFSZ, so a write
// past the limit fails with EFBIG.
void limit_file_size(ServerProcess &server)
{
    ASSERT_EQ(server.children().size(), 1u);
    struct stat st;
    ASSERT_EQ(stat(server.path(kLog).c_str(), &st), 0);
    struct rlimit limit;
    ASSERT_EQ(prlimit(server.children()[0], RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = static_cast<rlim_t>(st.st_size) + 100;
    ASSERT_EQ(prlimit(server.children()[0], RLIMIT_FSIZE, &limit, nullptr), 0);
}

void lift_file_size_limit(ServerProcess &server)
{
    ASSERT_EQ(server.children().size(), 1u);
    struct rlimit limit;
    ASSERT_EQ(prlimit(server.children()[0], RLIMIT_FSIZE, nullptr, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(prlimit(server.children()[0], RLIMIT_FSIZE, &limit, nullptr), 0);
}

struct FullDisk {
    const char *name;
    bool tmpfs;  // else a file-size limit on the connection's child
};

void PrintTo(const FullDisk &disk, std::ostream *out) { *out << disk.name; }

class FullDiskTest : public ::testing::TestWithParam<FullDisk> {};

} // namespace

TEST_P(FullDiskTest, NoLineIsTornOrLostAndEveryReportArrivesInOrderOnceThereIsRoom)
{
    const FullDisk &disk = GetParam();
    bool mounted = false;
    ServerOptions options = ServerOptions().with_server_host(kHost);
    if (disk.tmpfs)
        options.preparing_dir([&](const std::string &dir) { mounted = mount_small_tmpfs(dir); });
    ServerProcess server(options);
    if (disk.tmpfs && !mounted)
        GTEST_SKIP() << "no mount namespace here; the file-size limit case covers a full disk";
    seen_now(server);

    Client client(server.port());
    Bytes first = tracker::login_packet(kImei, 1);
    for (int i = 0; i < 50; i++)
        first += location(i);
    ASSERT_TRUE(client.send(first + status_packet(2)));
    ASSERT_EQ(tracker::to_hex(client.read_exactly(20, kWaitMs)), tracker::to_hex(reply(0x01, 1) + reply(0x13, 2)));

    if (disk.tmpfs)
        fill_tmpfs(server);
    else
        limit_file_size(server);
    Bytes more;
    for (int i = 50; i < 350; i++)
        more += location(i);
    ASSERT_TRUE(client.send(more + status_packet(3)));
    ASSERT_TRUE(server.wait_for_stderr("failed to write ./")) << server.stderr_text();

    // The reply waits for the lines before it, and the tracker's bytes wait
    // in TCP; nothing stored so far is torn.
    EXPECT_EQ(tracker::to_hex(client.read_for(kQuietMs)), "");
    std::string gps = server.read_file(kGps);
    EXPECT_EQ(gps, location_lines(0, static_cast<int>(gps.size() / location_line(0).size())));
    EXPECT_EQ(first_torn_log_line(server.read_file(kLog)), "");

    // A tracker whose bytes wait unread is not idle, however long the wait.
    server.set_clock_offset(400);
    EXPECT_FALSE(client.wait_closed(kQuietMs));

    if (disk.tmpfs)
        free_tmpfs(server);
    else
        lift_file_size_limit(server);
    EXPECT_EQ(tracker::to_hex(client.read_exactly(10, kWaitMs)), tracker::to_hex(reply(0x13, 3)));
    EXPECT_EQ(server.read_file(kGps), location_lines(0, 350));
    EXPECT_EQ(first_torn_log_line(server.read_file(kLog)), "");
    EXPECT_EQ(server.stdout_text().find("client timed out"), std::string::npos);

    // Each file that failed is said once, and said again when it recovered.
    std::multiset<std::string> failed, resumed;
    std::istringstream err(server.stderr_text());
    for (std::string line; std::getline(err, line);) {
        if (line.rfind("failed to write ", 0) == 0)
            failed.insert(line.substr(16, line.find(':') - 16));
        else if (line.rfind("resumed writing to ", 0) == 0)
            resumed.insert(line.substr(19));
        else if (line.rfind("free space ", 0) == 0)
            continue;  // the warning, on a file system far below its default minimum
        else
            ADD_FAILURE() << "unexpected line on standard error: " << line;
    }
    EXPECT_FALSE(failed.empty());
    EXPECT_EQ(failed, resumed);
    EXPECT_EQ(std::set<std::string>(failed.begin(), failed.end()).size(), failed.size());
}

INSTANTIATE_TEST_SUITE_P(Disks, FullDiskTest,
                         ::testing::Values(FullDisk{"Tmpfs", true}, FullDisk{"FileSizeLimit", false}),
                         [](const ::testing::TestParamInfo<FullDisk> &info) { return std::string(info.param.name); });

TEST(DeviceFiles, ASymlinkOrAFifoInPlaceOfADeviceFileIsRefusedAndItsLinesWaitForARegularFile)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    seen_now(server);
    ASSERT_EQ(unlink(server.path(kGps).c_str()), 0);
    ASSERT_EQ(mkfifo(server.path(kGps).c_str(), 0644), 0);  // an open that waits for a reader would hang
    const std::string target = server.outside_path("elsewhere.txt");
    tracker::write_file(target, "not to be touched\n");
    ASSERT_EQ(symlink(target.c_str(), server.path(kEvent).c_str()), 0);

    Client client(server.port());
    const Bytes alarm = short_packet(
        0x16, tracker::from_hex("18 05 06 07 08 0A C5 04 C4 B4 00 05 F5 E0 FF 3C 15 4C 00 46 04 03 00"), 3);
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1) + location(0) + alarm + status_packet(4)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x01, 1));
    ASSERT_TRUE(server.wait_for_file(kLog, "refused ./0123456789ABCDEF.gps.txt: not a regular file\n"));
    EXPECT_EQ(client.read_for(kQuietMs), "") << "the status reply waits behind the location line";

    ASSERT_EQ(unlink(server.path(kGps).c_str()), 0);
    ASSERT_TRUE(server.wait_for_file(kLog, "refused ./0123456789ABCDEF.event.txt: not a regular file\n"));
    EXPECT_EQ(server.read_file(kGps), location_line(0));
    ASSERT_EQ(unlink(server.path(kEvent).c_str()), 0);
    EXPECT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 4));

    EXPECT_EQ(server.read_file(kEvent), "2024-05-06T07:08:10Z,44.444443,55.555557,60,speeding\n");
    EXPECT_EQ(tracker::read_file(target), "not to be touched\n");
    std::string log = server.read_file(kLog);
    EXPECT_NE(log.find("resumed writing to ./0123456789ABCDEF.gps.txt\n"), std::string::npos);
    EXPECT_NE(log.find("resumed writing to ./0123456789ABCDEF.event.txt\n"), std::string::npos);
    EXPECT_EQ(server.stderr_text(), "");
}

TEST(DeviceFiles, ASecondLoginWithAnotherImeiFilesEverythingAfterItUnderThatImei)
{
    const std::string other = "FEDCBA9876543210";
    ServerProcess server(ServerOptions().with_server_host(kHost));
    seen_now(server);
    server.place_file(other + ".gps.txt", "");
    server.set_mtime(other + ".gps.txt", time(nullptr));

    Client client(server.port());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1) + location(1) + tracker::login_packet(other, 2) +
                            location(2) + status_packet(3)));
    EXPECT_EQ(tracker::to_hex(client.read_exactly(30, kWaitMs)),
              tracker::to_hex(reply(0x01, 1) + reply(0x01, 2) + reply(0x13, 3)));

    EXPECT_EQ(server.read_file(kGps), location_line(1));
    EXPECT_EQ(server.read_file(other + ".gps.txt"), location_line(2));
    std::string first_log = server.read_file(kLog);
    std::string second_log = server.read_file(other + ".log.txt");
    EXPECT_EQ(first_log.find("got gps info"), first_log.rfind("got gps info")) << "one location under the first IMEI";
    EXPECT_EQ(second_log.find("imei recieved: " + other + " \n"), 21u) << second_log;
    EXPECT_NE(second_log.find("got gps info"), std::string::npos);
    EXPECT_EQ(first_log.find(other + " \n"), std::string::npos);
}

/* ---- the free-space warning */

// A 4 MiB tmpfs as the working directory, in a mount namespace of this test
// process alone; the server inherits it.
bool mount_tmpfs_4m(const std::string &dir)
{
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0;
}

TEST(DeviceFiles, FreeSpaceBelowTheMinimumAndBackAboveIsSaidOnceEachAtMostOnceAMinute)
{
    bool mounted = false;
    ServerProcess server(ServerOptions()
                             .with_server_host(kHost)
                             .with_env("TRACKER_MIN_FREE_MB", "2")
                             .preparing_dir([&](const std::string &dir) { mounted = mount_tmpfs_4m(dir); }));
    if (!mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root and a mount namespace)";
    seen_now(server);
    Client client(server.port());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1) + location(0)));
    ASSERT_TRUE(server.wait_for_file(kGps, location_lines(0, 1)));
    // A tracker that logs in and then stays silent.
    Client idle(server.port());
    ASSERT_TRUE(idle.send(tracker::login_packet("0123456789ABCDEE", 1)));
    ASSERT_TRUE(server.wait_for_file("0123456789ABCDEE.log.txt", "imei recieved"));

    // 3 MiB taken: 1 MiB left, below the minimum of 2. The look made at the
    // first report is not due again for a minute.
    {
        std::string filler(3 * 1024 * 1024, 'x');
        tracker::write_file(server.path("filler"), filler);
    }
    ASSERT_TRUE(client.send(location(1)));
    ASSERT_TRUE(server.wait_for_file(kGps, location_lines(0, 2)));
    const std::string low = "free space low: 0 MB free for the device files, below TRACKER_MIN_FREE_MB=2\n";
    const std::string low1 = "free space low: 1 MB free for the device files, below TRACKER_MIN_FREE_MB=2\n";
    EXPECT_EQ(server.stderr_text(), "");

    // A minute on, the idle connection looks at nothing; the next report does.
    server.set_clock_offset(61);
    usleep(kQuietMs * 1000);
    EXPECT_EQ(server.stderr_text(), "");
    ASSERT_TRUE(client.send(location(2)));
    ASSERT_TRUE(server.wait_for_stderr("free space low: ")) << server.stderr_text();
    std::string said = server.stderr_text();
    EXPECT_TRUE(said == low || said == low1) << said;

    // Still low a minute later: nothing more. Then room again.
    server.set_clock_offset(122);
    ASSERT_TRUE(client.send(location(3)));
    ASSERT_TRUE(server.wait_for_file(kGps, location_lines(0, 4)));
    EXPECT_EQ(server.stderr_text(), said);
    ASSERT_EQ(unlink(server.path("filler").c_str()), 0);
    ASSERT_TRUE(client.send(location(4)));
    ASSERT_TRUE(server.wait_for_file(kGps, location_lines(0, 5)));
    EXPECT_EQ(server.stderr_text(), said);  // the last look is less than a minute old
    server.set_clock_offset(183);
    ASSERT_TRUE(client.send(location(5)));
    ASSERT_TRUE(server.wait_for_stderr("free space back: ")) << server.stderr_text();
    std::string after = server.stderr_text().substr(said.size());
    EXPECT_EQ(after.rfind("free space back: ", 0), 0u) << after;
    EXPECT_NE(after.find(" MB free for the device files, TRACKER_MIN_FREE_MB=2\n"), std::string::npos) << after;
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1);
}

