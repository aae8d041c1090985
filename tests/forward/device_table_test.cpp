// SPDX-License-Identifier: Apache-2.0
// The forwarder's table across a rotation: a renamed file stays open for the
// lines its writer may still append until a new file comes at its name, and
// one that none follows is not held for ever.
#include "device_table.h"
#include "in_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr int64_t kIdleMs = 60000;

class DeviceTableTest : public InFolderTest {
  protected:
    void SetUp() override
    {
        InFolderTest::SetUp();
        t_.topic_prefix = "trackers";
    }
    void TearDown() override
    {
        for (device_file &f : t_.files)
            if (f.fd >= 0)
                close(f.fd);
        InFolderTest::TearDown();
    }

    // A file followed under name, opened and read to its end at now_ms, as
    // the forwarder's turn leaves it.
    uint32_t follow(const std::string &name, int64_t now_ms)
    {
        std::ofstream(name) << "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n";
        table_event(t_, name.c_str(), IN_CREATE);
        uint32_t index = t_.by_name.at(name);
        device_file &f = t_.files[index];
        f.fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        f.last_read_ms = now_ms;
        return index;
    }
    void rename_away(const std::string &name)
    {
        EXPECT_EQ(rename(name.c_str(), (name + "-20260101").c_str()), 0);
        table_moved(t_, name.c_str(), (name + "-20260101").c_str());
    }
    // The queued files, in turn order; the queue is emptied.
    std::vector<uint32_t> take_turns()
    {
        std::vector<uint32_t> turns(t_.queue.begin(), t_.queue.end());
        for (uint32_t index : turns)
            t_.files[index].queued = false;
        t_.queue.clear();
        return turns;
    }

    device_table t_;
};

} // namespace

TEST_F(DeviceTableTest, ARenamedFileIsReadAgainWhenTheNewFileComesOrOnceMoreAfterAnIdleWhile)
{
    const std::string a = "0123456789ABCDEF.gps.txt", b = "FEDCBA9876543210.gps.txt";
    uint32_t old_a = follow(a, 0), old_b = follow(b, 0);
    take_turns();
    rename_away(a);
    rename_away(b);
    EXPECT_EQ(take_turns(), (std::vector<uint32_t>{old_a, old_b}));  // read to their ends
    EXPECT_TRUE(t_.files[old_a].detached);

    // The new file at a's name: the old one's last lines go first.
    std::ofstream(a) << "";
    table_event(t_, a.c_str(), IN_CREATE);
    uint32_t new_a = t_.by_name.at(a);
    EXPECT_EQ(take_turns(), (std::vector<uint32_t>{old_a, new_a}));
    EXPECT_EQ(t_.files[old_a].successor, new_a);
    EXPECT_EQ(t_.files[new_a].waits_for, old_a);

    // None came at b's name: held until it has been idle a while, then given
    // a last turn.
    table_close_idle(t_, kIdleMs - 1, kIdleMs);
    EXPECT_TRUE(take_turns().empty());
    table_close_idle(t_, kIdleMs, kIdleMs);
    EXPECT_EQ(take_turns(), std::vector<uint32_t>{old_b});
    EXPECT_TRUE(t_.files[old_b].last_turn);
    EXPECT_GE(t_.files[old_b].fd, 0);  // the turn reads it before it is closed
}
