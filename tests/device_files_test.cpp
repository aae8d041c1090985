// SPDX-License-Identifier: Apache-2.0
// The device files: when they are written, stamps and dumps, whole lines, the
// status file, a second login under another IMEI, and rotation by rename,
// looked for at every step or only once the parent's folder watch told of one.
#include "ZR12_protocol.h"
#include "connection.h"
#include "name_watch.h"
#include "server_metrics.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

using unit::kTestStamp;
using unit::read_file;

namespace {

class DeviceFilesTest : public unit::ConnectionTest {
  protected:
    void write_everything()
    {
        gpsprintf(conn(), "gps %d\n", 1);
        log_line(conn(), unit::test_clock(), "log %d\n", 2);
        eventprintf(conn(), "event\n");
        log_command_response(conn(), unit::test_clock(), "answer");
        statusprintf(conn(), "status\n");
    }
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
    // An unfinished line is written out when the connection ends, with a
    // line end, so the next writer of the file begins a line of its own.
    log_line(conn(), unit::test_clock(), "cut short");
    close_connection(conn());
    EXPECT_EQ(conn().log_file, nullptr);
    EXPECT_EQ(log(), std::string(kTestStamp) + "first half, second half\n" + kTestStamp + "cut short\n");
    close_connection(conn());  // nothing left open: nothing happens
}

TEST_F(DeviceFilesTest, TheStatusFileIsReplacedWholeThroughATemporaryFileOfItsOwn)
{
    name_files();
    conn().logged_in = 1;
    statusprintf(conn(), "Battery:4.1V\n");
    EXPECT_EQ(read_file(path(".status.txt")), "Battery:4.1V\n");
    // A reader that holds the old file keeps the old text whole: the new
    // one arrives as another file, by rename.
    std::ifstream old_reader(path(".status.txt"));
    statusprintf(conn(), "Battery:3.9V\n");
    std::string old_text;
    std::getline(old_reader, old_text);
    EXPECT_EQ(old_text, "Battery:4.1V");
    EXPECT_EQ(read_file(path(".status.txt")), "Battery:3.9V\n");
    std::string tmp = path(".status.txt") + "." + std::to_string(getpid()) + ".tmp";
    EXPECT_FALSE(unit::file_exists(tmp));
}

TEST_F(DeviceFilesTest, ASecondLoginWithAnotherImeiFilesEverythingUnderTheNewImei)
{
    login();
    gpsprintf(conn(), "first device\n");
    feed(tracker::login_packet("FEDCBA9876543210", 2));
    run();
    gpsprintf(conn(), "second device\n");
    eventprintf(conn(), "second device event\n");
    EXPECT_STREQ(conn().imei, "FEDCBA9876543210");
    EXPECT_EQ(read_file(path(".gps.txt")), "first device\n");
    EXPECT_EQ(read_file("./FEDCBA9876543210.gps.txt"), "second device\n");
    EXPECT_EQ(read_file("./FEDCBA9876543210.event.txt"), "second device event\n");
    EXPECT_FALSE(unit::file_exists(path(".event.txt")));
    // The old log got the trace of the packet that carried the new login;
    // the new log begins with that login.
    EXPECT_NE(log().find("packet recieved.\n"), std::string::npos);
    EXPECT_EQ(log().find("imei recieved: FEDCBA9876543210"), std::string::npos);
    EXPECT_EQ(read_file("./FEDCBA9876543210.log.txt").rfind(std::string(kTestStamp) + "imei recieved: FEDCBA9876543210 \n", 0),
              0u);

    // The same IMEI once more keeps its files open.
    DeviceStream *gps = conn().gps_file;
    feed(tracker::login_packet("FEDCBA9876543210", 3));
    run();
    EXPECT_EQ(conn().gps_file, gps);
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

// How a rotation takes a device file's name away from the file a connection
// holds open; each leaves the old lines where they were.
struct Rotation {
    const char *what;
    void (*take)(const std::string &path);  // done to the live file between two lines
    bool old_kept;                          // the old lines are still to be read, beside the name
};

static const Rotation kRotations[] = {
    // logrotate and an operator's mv: the old file keeps its lines under a new name.
    {"renamed", [](const std::string &p) { ASSERT_EQ(rename(p.c_str(), (p + "-20260101").c_str()), 0); }, true},
    // An operator cleaning up: the lines are gone, the next ones start a new file.
    {"removed", [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }, false},
    // Renamed, and another file already put at the name: appended to, not replaced.
    {"replaced",
     [](const std::string &p) {
         ASSERT_EQ(rename(p.c_str(), (p + "-20260101").c_str()), 0);
         unit::write_file(p, "placed\n");
     },
     true},
};

TEST_F(DeviceFilesTest, AfterARotationTheNextLineGoesToANewFileAtTheName)
{
    for (const Rotation &r : kRotations) {
        SCOPED_TRACE(r.what);
        name_files();
        conn().logged_in = 1;
        for (const char *suffix : {".gps.txt", ".log.txt"}) {
            unlink(path(suffix).c_str());
            unlink((path(suffix) + "-20260101").c_str());
        }
        gpsprintf(conn(), "before\n");
        log_line(conn(), unit::test_clock(), "before\n");
        r.take(path(".gps.txt"));
        r.take(path(".log.txt"));
        // Seen at the first append of the next step.
        ASSERT_TRUE(device_files_ready(conn(), unit::test_clock()));
        gpsprintf(conn(), "after ");  // a line begun before the rotation is seen stays whole
        gpsprintf(conn(), "1\n");
        gpsprintf(conn(), "after 2\n");
        log_line(conn(), unit::test_clock(), "after\n");
        const std::string placed = std::string(r.what) == "replaced" ? "placed\n" : "";
        EXPECT_EQ(read_file(path(".gps.txt")), placed + "after 1\nafter 2\n");
        EXPECT_EQ(log(), placed + kTestStamp + "after\n");
        if (r.old_kept) {
            EXPECT_EQ(read_file(path(".gps.txt") + "-20260101"), "before\n");
            EXPECT_EQ(read_file(path(".log.txt") + "-20260101"), std::string(kTestStamp) + "before\n");
        }
        close_connection(conn());
    }
}

TEST_F(DeviceFilesTest, WithTheNameUnchangedTheOpenFileIsKept)
{
    name_files();
    conn().logged_in = 1;
    gpsprintf(conn(), "one\n");
    DeviceStream *gps = conn().gps_file;
    int fd = gps->fd;
    gpsprintf(conn(), "two\n");
    EXPECT_EQ(conn().gps_file, gps);
    EXPECT_EQ(conn().gps_file->fd, fd);
    EXPECT_EQ(read_file(path(".gps.txt")), "one\ntwo\n");
}

// The names' generation as the parent's folder watch keeps it, for one test.
struct FolderWatched {
    FolderWatched() { server_counters().names_watched = 1; }
    ~FolderWatched() { server_counters().names_watched = 0; }
    static void renamed() { server_counters().names_changed++; }
};

// With the folder watched, a connection looks at a name only once the
// generation moved: a rename the parent has not yet told of leaves the lines
// going whole to the renamed file, and the next step after the word goes to
// a new file. (Without the watch every step looks, as above.)
TEST_F(DeviceFilesTest, WithTheFolderWatchedARenameIsFollowedOnceTheParentTellsOfIt)
{
    FolderWatched watched;
    name_files();
    conn().logged_in = 1;
    const std::string gps = path(".gps.txt"), rotated = gps + "-20260101";
    gpsprintf(conn(), "before\n");
    ASSERT_EQ(rename(gps.c_str(), rotated.c_str()), 0);
    ASSERT_TRUE(device_files_ready(conn(), unit::test_clock()));
    gpsprintf(conn(), "not yet told\n");
    EXPECT_FALSE(unit::file_exists(gps));
    FolderWatched::renamed();
    gpsprintf(conn(), "same step\n");  // the name is looked at once a step at most
    ASSERT_TRUE(device_files_ready(conn(), unit::test_clock()));
    gpsprintf(conn(), "after\n");
    ASSERT_TRUE(device_files_ready(conn(), unit::test_clock()));
    gpsprintf(conn(), "unchanged since\n");
    EXPECT_EQ(read_file(rotated), "before\nnot yet told\nsame step\n");
    EXPECT_EQ(read_file(gps), "after\nunchanged since\n");
}

// Which events of the folder's watch move the generation: a rotatable file's
// name taken from it, and nothing the server itself renames or creates at
// every write, so a busy server does not send every connection to lstat.
TEST(NameWatch, OnlyARotatableFileRenamedOrRemovedMovesTheGeneration)
{
    struct Case {
        uint32_t mask;
        const char *name;
        bool moves;
    };
    static const Case kCases[] = {
        {IN_MOVED_FROM, "0123456789ABCDEF.gps.txt", true},             // logrotate's rename
        {IN_MOVED_FROM, "0123456789ABCDEF.command-output.txt", true},
        {IN_DELETE, "0123456789ABCDEF.event.txt", true},               // removed
        {IN_MOVED_TO, "0123456789ABCDEF.log.txt", true},               // another file renamed over it
        {IN_MOVE_SELF, "", true},                                      // the folder itself moved
        {IN_CREATE, "0123456789ABCDEF.gps.txt", false},                // a connection's new file
        {IN_MOVED_TO, "0123456789ABCDEF.gps.txt-20260101-1767225600", false},  // the rotated name
        {IN_MOVED_FROM, "0123456789ABCDEF.status.txt.4242.tmp", false},  // the status file replaced
        {IN_MOVED_TO, "0123456789ABCDEF.status.txt", false},
        {IN_MOVED_TO, "0123456789ABCDEF.presence", false},             // replaced at each login
        {IN_MOVED_TO, "0123456789ABCDEF.command.txt", false},          // an operator's command file
        {IN_MOVED_TO, "metrics.prom", false},                          // the metrics file replaced
        {IN_DELETE, "0123456789abcdef.gps.txt", false},                // no device's name
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        uint64_t before = name_watch_generation();
        name_watch_folder_event(c.mask, c.name);
        EXPECT_EQ(name_watch_generation() != before, c.moves);
    }
}
