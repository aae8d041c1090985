// SPDX-License-Identifier: Apache-2.0
// The metrics file as a collector finds it: always whole, and replaced only
// when its text changed.
#include "server_metrics.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class MetricsFileTest : public unit::TempDirTest {
  protected:
    std::string read_back()
    {
        std::ifstream in("metrics.prom");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    struct stat look()
    {
        struct stat st = {};
        EXPECT_EQ(stat("metrics.prom", &st), 0);
        return st;
    }
    void age_file()
    {
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, "metrics.prom", old, 0), 0);
    }
    int update(const char *text) { return metrics_update("metrics.prom", text, strlen(text), last_); }
    MetricsLast last_ = {};
};

TEST_F(MetricsFileTest, AnUnchangedTextRenewsTheTimeAndAChangedOneIsWritten)
{
    ASSERT_EQ(update("a 1\n"), 0);
    EXPECT_EQ(read_back(), "a 1\n");
    struct stat first = look();

    // The counts stood still: the same file, with a new time.
    age_file();
    ASSERT_EQ(update("a 1\n"), 0);
    struct stat same = look();
    EXPECT_EQ(same.st_ino, first.st_ino);
    EXPECT_GT(same.st_mtime, 1000000000);

    // They moved: a new file in the old one's place.
    ASSERT_EQ(update("a 2\n"), 0);
    EXPECT_EQ(read_back(), "a 2\n");

    // Removed behind the server's back: written again at the next tick,
    // although the text did not change.
    ASSERT_EQ(unlink("metrics.prom"), 0);
    ASSERT_EQ(update("a 2\n"), 0);
    EXPECT_EQ(read_back(), "a 2\n");
}

TEST_F(MetricsFileTest, AFailedWriteIsTriedInFullAtTheNextTick)
{
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(metrics_update("sub/metrics.prom", "a 1\n", 4, last_), 0);
    // The folder goes: the write fails, and nothing is remembered as written.
    ASSERT_EQ(unlink("sub/metrics.prom"), 0);
    ASSERT_EQ(rmdir("sub"), 0);
    EXPECT_NE(metrics_update("sub/metrics.prom", "a 1\n", 4, last_), 0);
    EXPECT_FALSE(last_.valid);
    ASSERT_EQ(mkdir("sub", 0755), 0);
    ASSERT_EQ(metrics_update("sub/metrics.prom", "a 1\n", 4, last_), 0);
    struct stat st;
    EXPECT_EQ(stat("sub/metrics.prom", &st), 0);
}

}  // namespace
