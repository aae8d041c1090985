// SPDX-License-Identifier: Apache-2.0
// Device files that cannot be written: appends cut back, lines kept and tried
// once a second, failures said once, refused symlinks and FIFOs, lines lost
// only when there is no room or the connection ends.
#include "ZR12_protocol.h"
#include "connection.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using unit::kTestStamp;
using unit::read_file;

namespace {

constexpr const char *kMissingDirGps = "./missing/0123456789ABCDEF.gps.txt";

// The test process may extend files by at most `bytes` more until lift();
// a write past that fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit()
    {
        lift();
        signal(SIGXFSZ, old_handler_);
    }
    void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

  private:
    struct rlimit saved_ {};
    sighandler_t old_handler_ = SIG_DFL;
};

class DeviceFileFailuresTest : public unit::ConnectionTest {
  protected:
    void SetUp() override
    {
        unit::ConnectionTest::SetUp();
        name_files();
        conn().logged_in = 1;
    }
    // The end of a protocol step at the test clock plus `later` seconds.
    void end_step(int64_t later = 0) { device_files_end_step(conn(), unit::kTestNow + later, true); }
    bool ready(int64_t later) { return device_files_ready(conn(), unit::kTestNow + later); }
};

std::string numbered_line(int i) { return "line " + std::to_string(i) + " of the location file, long enough to count\n"; }

} // namespace

TEST_F(DeviceFileFailuresTest, AnAppendThatDoesNotFitIsCutBackAndItsLinesWaitForTheNextSecond)
{
    // The limit binds every file of the process, the one that captures
    // standard error too: the location file is made the largest by far.
    std::string old_lines;
    while (old_lines.size() < 65536)
        old_lines += "old line\n";
    unit::write_file(path(".gps.txt"), old_lines);
    unit::StderrCapture capture;
    FileSizeLimit limit(old_lines.size() + 10);  // room for 10 more bytes: the next line goes in part way
    gpsprintf(conn(), "first line\n2024-05-06T07:08:09Z,a line that does not fit\n");
    gpsprintf(conn(), "second line\n");
    end_step();
    EXPECT_EQ(read_file(path(".gps.txt")), old_lines) << "no piece of a line stays in the file";
    EXPECT_TRUE(device_files_blocked(conn()));

    // Nothing new is taken while lines wait.
    const tracker::Bytes status = tracker::short_packet(0x13, tracker::from_hex("46 00 00 00"), 1);
    feed(status);
    process(conn(), unit::kTestNow);
    EXPECT_EQ(conn().in_len, status.size());
    EXPECT_EQ(conn().out_len, 0u);
    EXPECT_EQ(run(), 0);

    limit.lift();
    EXPECT_FALSE(ready(0)) << "tried again only once a second";
    EXPECT_EQ(device_files_retry_at(conn()), unit::kTestNow + 1);
    EXPECT_TRUE(ready(1));
    EXPECT_EQ(read_file(path(".gps.txt")),
              old_lines + "first line\n2024-05-06T07:08:09Z,a line that does not fit\nsecond line\n");
    EXPECT_EQ(capture.text(), "failed to write ./0123456789ABCDEF.gps.txt: File too large\n"
                              "resumed writing to ./0123456789ABCDEF.gps.txt\n");
    run();
    EXPECT_EQ(tracker::to_hex(take_output()), tracker::to_hex(tracker::short_packet(0x13, "", 1)));
}

TEST_F(DeviceFileFailuresTest, AFileThatCannotBeOpenedIsSaidOnceAndGetsItsLinesInOrderWhenItCan)
{
    snprintf(conn().gps_path, kPathSize, "%s", kMissingDirGps);
    unit::StderrCapture capture;
    gpsprintf(conn(), "first\n");
    end_step();
    for (int second = 1; second <= 3; second++) {
        gpsprintf(conn(), "line %d\n", second);  // a writer called anyway keeps its line too
        EXPECT_FALSE(ready(second));
    }
    ASSERT_EQ(mkdir("missing", 0755), 0);
    EXPECT_TRUE(ready(4));
    EXPECT_EQ(read_file(kMissingDirGps), "first\nline 1\nline 2\nline 3\n");
    EXPECT_EQ(capture.text(), std::string("failed to open file for append: ") + kMissingDirGps + "\n" +
                                  "resumed writing to " + kMissingDirGps + "\n");
}

TEST_F(DeviceFileFailuresTest, WhatIsNoRegularFileIsRefusedWithOneLogLineAndNeverFollowedOrWaitedOn)
{
    unit::write_file("elsewhere.txt", "not to be touched\n");
    struct Case {
        const char *what;
        int (*make)(const char *path);
    };
    const Case cases[] = {
        {"symlink to another file", [](const char *p) { return symlink("elsewhere.txt", p); }},
        {"dangling symlink", [](const char *p) { return symlink("nowhere.txt", p); }},
        {"FIFO", [](const char *p) { return mkfifo(p, 0644); }},  // would hang an open that waits
        {"directory", [](const char *p) { return mkdir(p, 0755); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const char *suffix : {".gps.txt", ".status.txt"}) {
            SCOPED_TRACE(suffix);
            close_connection(conn());
            new_connection(conn(), conn().fd, unit::kTestNow);
            name_files();
            conn().logged_in = 1;
            unlink(path(".log.txt").c_str());
            ASSERT_EQ(c.make(path(suffix).c_str()), 0);
            unit::StderrCapture capture;
            if (std::string(suffix) == ".gps.txt")
                gpsprintf(conn(), "kept\n");
            else
                statusprintf(conn(), "kept\n");
            end_step();
            std::string refused = "refused ./0123456789ABCDEF" + std::string(suffix) + ": not a regular file\n";
            EXPECT_EQ(log(), kTestStamp + refused);
            EXPECT_FALSE(ready(0));
            EXPECT_EQ(log(), kTestStamp + refused) << "said once";

            if (unlink(path(suffix).c_str()) != 0)
                rmdir(path(suffix).c_str());
            EXPECT_TRUE(ready(1));
            EXPECT_EQ(read_file(path(suffix)), "kept\n");
            EXPECT_EQ(log(), kTestStamp + refused + "2021-03-04T05:06:08Z,resumed writing to ./0123456789ABCDEF" +
                                 suffix + "\n");
            EXPECT_EQ(capture.text(), "");
            EXPECT_EQ(read_file("elsewhere.txt"), "not to be touched\n");
            EXPECT_FALSE(unit::file_exists("nowhere.txt"));
            unlink(path(suffix).c_str());
        }
    }
}

TEST_F(DeviceFileFailuresTest, ARefusedLogIsSaidOnStandardError)
{
    ASSERT_EQ(symlink("elsewhere.txt", path(".log.txt").c_str()), 0);
    unit::StderrCapture capture;
    log_line(conn(), unit::kTestNow, "kept\n");
    log_line(conn(), unit::kTestNow, "kept too\n");
    end_step();
    close_connection(conn());
    EXPECT_EQ(capture.text(), "refused ./0123456789ABCDEF.log.txt: not a regular file\n"
                              "lost unwritten lines of ./0123456789ABCDEF.log.txt: 2\n");
    EXPECT_FALSE(unit::file_exists("elsewhere.txt"));
}

TEST_F(DeviceFileFailuresTest, LinesThatFindNoRoomAreDroppedWholeAndCounted)
{
    snprintf(conn().gps_path, kPathSize, "%s", kMissingDirGps);
    unit::StderrCapture capture;
    const int lines = 1000;  // 55 bytes each: more than the location file's share of the buffer
    for (int i = 0; i < lines; i++)
        gpsprintf(conn(), "%s", numbered_line(i).c_str());
    end_step();
    ASSERT_EQ(mkdir("missing", 0755), 0);
    EXPECT_TRUE(ready(1));
    // The oldest lines stay, as many as fit; the newest are dropped.
    std::string expected;
    int kept = 0;
    while (expected.size() + numbered_line(kept).size() < kReportKeep)
        expected += numbered_line(kept++);
    EXPECT_EQ(read_file(kMissingDirGps), expected);
    EXPECT_EQ(capture.text(), std::string("failed to open file for append: ") + kMissingDirGps + "\n" +
                                  "resumed writing to " + kMissingDirGps + "\n" + "lost unwritten lines of " +
                                  kMissingDirGps + ": " + std::to_string(lines - kept) + "\n");
}

TEST_F(DeviceFileFailuresTest, LinesStillWaitingWhenTheConnectionEndsAreCountedOnStandardError)
{
    snprintf(conn().gps_path, kPathSize, "%s", kMissingDirGps);
    ASSERT_EQ(mkdir(path(".status.txt").c_str(), 0755), 0);
    unit::StderrCapture capture;
    gpsprintf(conn(), "one\n");
    gpsprintf(conn(), "two\n");
    statusprintf(conn(), "Battery:4.1V\n");
    log_line(conn(), unit::kTestNow, "written\n");
    end_step();
    close_connection(conn());
    EXPECT_EQ(capture.text(), std::string("failed to open file for append: ") + kMissingDirGps + "\n" +
                                  "lost unwritten lines of " + kMissingDirGps + ": 2\n" +
                                  "lost unwritten lines of ./0123456789ABCDEF.status.txt: 1\n");
    EXPECT_FALSE(device_files_blocked(conn()));
    EXPECT_NE(log().find("written\n"), std::string::npos);
}
