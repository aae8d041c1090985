// The device files: when they are written, stamps and dumps, whole lines,
// and failures reported once.
#include "ZR12_protocol.h"
#include "connection.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using unit::kTestStamp;
using unit::read_file;

namespace {

class DeviceFilesTest : public unit::ConnectionTest {
  protected:
    // Paths as a login builds them, without a login packet.
    void name_files()
    {
        snprintf(conn().imei, sizeof conn().imei, "%s", unit::kImei);
        snprintf(conn().gps_path, kPathSize, "./%s.gps.txt", unit::kImei);
        snprintf(conn().log_path, kPathSize, "./%s.log.txt", unit::kImei);
        snprintf(conn().event_path, kPathSize, "./%s.event.txt", unit::kImei);
        snprintf(conn().command_output_path, kPathSize, "./%s.command-output.txt", unit::kImei);
        snprintf(conn().status_path, kPathSize, "./%s.status.txt", unit::kImei);
        snprintf(conn().command_path, kPathSize, "./%s.command.txt", unit::kImei);
    }

    void write_everything()
    {
        gpsprintf(conn(), "gps %d\n", 1);
        log_line(conn(), unit::test_clock(), "log %d\n", 2);
        eventprintf(conn(), "event\n");
        log_command_response(conn(), unit::test_clock(), "answer");
        statusprintf(conn(), "status\n");
    }
};

// Captures what the code under test writes to standard error.
class StderrCapture {
  public:
    StderrCapture()
    {
        fflush(stderr);
        saved_ = dup(2);
        file_ = tmpfile();
        dup2(fileno(file_), 2);
    }
    std::string text()
    {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        std::string out;
        rewind(file_);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
            out.append(buf, n);
        fclose(file_);
        return out;
    }

  private:
    int saved_ = -1;
    FILE *file_ = nullptr;
};

} // namespace

TEST_F(DeviceFilesTest, NothingIsWrittenBeforeLoginOrWithAShortPath)
{
    name_files();
    write_everything();  // named, but not logged in
    conn().logged_in = 1;
    snprintf(conn().gps_path, kPathSize, "./0123456789ABC");  // 15 characters: too short
    gpsprintf(conn(), "x\n");
    EXPECT_FALSE(unit::file_exists("./0123456789ABC"));
    EXPECT_EQ(conn().gps_file, nullptr);
    for (const char *suffix : {".gps.txt", ".log.txt", ".event.txt", ".command-output.txt", ".status.txt"})
        EXPECT_FALSE(unit::file_exists(path(suffix))) << suffix;
}

TEST_F(DeviceFilesTest, WritersCreateFilesOrAppendAfterWhatTheyHold)
{
    name_files();
    conn().logged_in = 1;
    unit::write_file(path(".gps.txt"), "old line\n");
    unit::write_file(path(".status.txt"), "old status that is long\n");
    write_everything();
    sync_device_files(conn());
    EXPECT_EQ(read_file(path(".gps.txt")), "old line\ngps 1\n");
    EXPECT_EQ(read_file(path(".log.txt")), std::string(kTestStamp) + "log 2\n");
    EXPECT_EQ(read_file(path(".event.txt")), "event\n");
    EXPECT_EQ(read_file(path(".command-output.txt")), std::string(kTestStamp) + "answer\n");
    EXPECT_EQ(read_file(path(".status.txt")), "status\n");
    statusprintf(conn(), "second\n");
    EXPECT_EQ(read_file(path(".status.txt")), "second\n");
}

TEST_F(DeviceFilesTest, StampsAndByteDumpsHaveTheirFormat)
{
    name_files();
    conn().logged_in = 1;
    const uint8_t bytes[] = {0x78, 0x78, 0x0D, 0x0A, 0x00, 0xFF};
    log_line(conn(), unit::test_clock(), "dump: ");
    log_array(conn(), bytes, sizeof bytes);
    logprintf(conn(), "\n");
    unit::set_clock(0);
    log_line(conn(), unit::test_clock(), "epoch\n");
    EXPECT_EQ(log(), std::string(kTestStamp) + "dump: 78 78 d a 0 ff \n1970-01-01T00:00:00Z,epoch\n");
}

TEST_F(DeviceFilesTest, ALineReachesItsFileOnlyWhenWhole)
{
    name_files();
    conn().logged_in = 1;
    log_line(conn(), unit::test_clock(), "first half, ");
    EXPECT_EQ(log(), "");  // gathered, not yet written
    logprintf(conn(), "second half\n");
    EXPECT_EQ(log(), std::string(kTestStamp) + "first half, second half\n");
    // An unfinished line is written out when the connection ends.
    log_line(conn(), unit::test_clock(), "cut short");
    close_connection(conn());
    EXPECT_EQ(conn().log_file, nullptr);
    EXPECT_EQ(log(), std::string(kTestStamp) + "first half, second half\n" + kTestStamp + "cut short");
    close_connection(conn());  // nothing left open: nothing happens
}

TEST_F(DeviceFilesTest, AFileThatCannotBeOpenedIsReportedAtEveryWriteAndOthersGoOn)
{
    name_files();
    conn().logged_in = 1;
    ASSERT_EQ(mkdir(path(".gps.txt").c_str(), 0755), 0);  // a directory where the file should be
    StderrCapture capture;
    gpsprintf(conn(), "lost\n");
    gpsprintf(conn(), "lost again\n");
    eventprintf(conn(), "kept\n");
    std::string err = capture.text();
    std::string expected = "failed to open file for append: ./" + std::string(unit::kImei) + ".gps.txt\n";
    EXPECT_EQ(err, expected + expected);
    EXPECT_EQ(read_file(path(".event.txt")), "kept\n");
}

TEST_F(DeviceFilesTest, StreamsStayOnTheirFilesAfterASecondLogin)
{
    login();
    gpsprintf(conn(), "first device\n");
    tracker::Bytes other = tracker::login_packet("FEDCBA9876543210", 2);
    feed(other);
    run();
    gpsprintf(conn(), "still first file\n");
    eventprintf(conn(), "opened after the second login\n");
    EXPECT_STREQ(conn().imei, "FEDCBA9876543210");
    EXPECT_EQ(read_file(path(".gps.txt")), "first device\nstill first file\n");
    EXPECT_EQ(read_file("./FEDCBA9876543210.event.txt"), "opened after the second login\n");
    EXPECT_STREQ(conn().command_path, "./FEDCBA9876543210.command.txt");
}

TEST_F(DeviceFilesTest, TwoConnectionsOfOneDeviceNeverMixPartsOfTheirLines)
{
    name_files();
    conn().logged_in = 1;
    auto other = std::make_unique<Connection>();
    new_connection(*other, -1, unit::test_clock());
    memcpy(other->imei, conn().imei, sizeof other->imei);
    memcpy(other->log_path, conn().log_path, kPathSize);
    other->logged_in = 1;

    const uint8_t bytes[] = {0x78, 0x78};
    log_line(conn(), unit::test_clock(), "first: ");
    log_line(*other, unit::test_clock(), "second: ");
    log_array(conn(), bytes, 2);
    log_array(*other, bytes, 1);
    logprintf(*other, "end\n");
    logprintf(conn(), "end\n");
    EXPECT_EQ(log(), std::string(kTestStamp) + "second: 78 end\n" + kTestStamp + "first: 78 78 end\n");
    close_connection(*other);
}

TEST_F(DeviceFilesTest, AFailingWriteIsReportedOnceNotAtEveryLine)
{
    name_files();
    conn().logged_in = 1;
    ASSERT_EQ(symlink("/dev/full", path(".gps.txt").c_str()), 0);  // every write: no space left
    StderrCapture capture;
    gpsprintf(conn(), "lost\n");
    gpsprintf(conn(), "lost too\n");
    std::string err = capture.text();
    EXPECT_EQ(err, "failed to write ./" + std::string(unit::kImei) + ".gps.txt: No space left on device\n");
}
