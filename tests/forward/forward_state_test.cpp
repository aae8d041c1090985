// SPDX-License-Identifier: Apache-2.0
// The state file: what is written is read back, a missing file means a first
// start, and a damaged one is refused rather than guessed at.
#include "forward_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tests state_write and state_read on real files in a temporary folder that lasts for one test.
// The writer gets two paths, the final one and a temporary one, and the tests look at both
// afterwards: the final file must hold the exact text and nothing may remain at the temporary
// name. The reader is fed files from the writer as well as hand-made damaged ones. Paths, raw
// writing and raw reading go through the fixture, so the expected text is checked without relying
// on state_read.
class StateTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char templ[] = "/tmp/forward-state-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path() const { return dir_ + "/.tracker_forward.state"; }
    std::string temp() const { return dir_ + "/.tracker_forward.state.tmp"; }
    // Bypasses state_write to plant any text, valid or not. The stream closes at the end of the
    // statement, so a state_read that follows sees the full content.
    void put(const std::string &text) { std::ofstream(path(), std::ios::binary) << text; }
    std::string get() const
    {
        std::ifstream in(path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string dir_;
};

TEST_F(StateTest, WrittenEntriesAreReadBackAndNoTemporaryFileStays)
{
    // 18446744073709551615 is 2^64 - 1, the largest 64-bit inode number; a round trip through a
    // signed type or a double would not give it back.
    std::vector<state_entry> entries = {{"0123456789ABCDEF.gps.txt", 1234, 5678},
                                        {"0123456789ABCDEF.event.txt", 18446744073709551615u, 0}};
    ASSERT_EQ(state_write(path(), temp(), entries), 0);
    // Pins the format byte for byte: a header with a version, then inode, offset and name
    // separated by single spaces, in the order of the vector.
    EXPECT_EQ(get(), "tracker_forward state 1\n1234 5678 0123456789ABCDEF.gps.txt\n"
                     "18446744073709551615 0 0123456789ABCDEF.event.txt\n");
    EXPECT_FALSE(std::filesystem::exists(temp()));

    std::vector<state_entry> back;
    std::string err;
    ASSERT_TRUE(state_read(path(), back, err)) << err;
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].name, "0123456789ABCDEF.gps.txt");
    EXPECT_EQ(back[0].inode, 1234u);
    EXPECT_EQ(back[0].offset, 5678u);
    EXPECT_EQ(back[1].inode, 18446744073709551615u);

    // A second write replaces the whole file.
    ASSERT_EQ(state_write(path(), temp(), {}), 0);
    // An empty list is valid and leaves the header alone, so neither of the two earlier entries
    // survives.
    EXPECT_EQ(get(), "tracker_forward state 1\n");
}

// Puts something different at the temporary name in each round, then checks that the write
// succeeds, the device file keeps its bytes and the temporary name is free again.
TEST_F(StateTest, WhatLiesAtTheTemporaryNameIsNeverWrittenThrough)
{
    const std::string device = dir_ + "/0123456789ABCDEF.gps.txt";
    const std::string reports = "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n";
    struct Case {
        const char *what;
        // The callables return void because ASSERT_EQ can only be used in functions that do.
        std::function<void()> place;
    } cases[] = {
        // Followed, it would replace the device's reports with the state text.
        {"a symlink to a device file", [&] { ASSERT_EQ(symlink(device.c_str(), temp().c_str()), 0); }},
        {"a dangling symlink", [&] { ASSERT_EQ(symlink((dir_ + "/nowhere").c_str(), temp().c_str()), 0); }},
        {"a hard link to a device file", [&] { ASSERT_EQ(link(device.c_str(), temp().c_str()), 0); }},
        {"a leftover of a crash", [&] { std::ofstream(temp(), std::ios::binary) << "half a state"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the device file for the round, so damage done in one case is not counted again
        // in the next.
        std::ofstream(device, std::ios::binary) << reports;
        // symlink and link fail with EEXIST if the name is taken, so this depends on the previous
        // round having left nothing there.
        c.place();
        ASSERT_EQ(state_write(path(), temp(), {{"0123456789ABCDEF.gps.txt", 1, 2}}), 0);
        EXPECT_EQ(get(), "tracker_forward state 1\n1 2 0123456789ABCDEF.gps.txt\n");
        std::ifstream in(device, std::ios::binary);
        std::ostringstream kept;
        kept << in.rdbuf();
        EXPECT_EQ(kept.str(), reports);
        // symlink_status looks at the link itself. A plain exists(temp()) follows it and would
        // report a dangling symlink as absent.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp())));
        // Would exist if the writer had opened the dangling symlink and created its target.
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/nowhere"));
    }
}

TEST_F(StateTest, MissingFileIsAFirstStart)
{
    // Starts with an entry so that the test also proves the reader empties the vector, rather than
    // leaving it as it was.
    std::vector<state_entry> back = {{"x", 1, 1}};
    std::string err;
    EXPECT_TRUE(state_read(path(), back, err));
    EXPECT_TRUE(back.empty());
}

TEST_F(StateTest, DamagedFileIsRefusedWithItsLine)
{
    struct Case {
        const char *text;
        const char *err;
    } cases[] = {
        {"", "line 1 is not what this program writes"},
        {"tracker_forward state 2\n", "line 1 is not what this program writes"},
        // Cut short: no line end.
        {"tracker_forward state 1\n12 34 a.gps.txt", "line 2 is not what this program writes"},
        {"tracker_forward state 1\n12 -34 a.gps.txt\n", "line 2 is not what this program writes"},
        {"tracker_forward state 1\n12 34\n", "line 2 is not what this program writes"},
        {"tracker_forward state 1\n12 34 a b\n", "line 2 is not what this program writes"},
        {"tracker_forward state 1\n1 2 a\n99999999999999999999 0 b\n", "line 3 is not what this program writes"},
    };
    for (const Case &c : cases) {
        put(c.text);
        std::vector<state_entry> back;
        std::string err;
        EXPECT_FALSE(state_read(path(), back, err)) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
        EXPECT_TRUE(back.empty());
    }
}

TEST_F(StateTest, WriteIntoAMissingFolderFailsWithItsError)
{
    // The result is the errno value itself, not -1, so a caller can pass it to strerror.
    EXPECT_EQ(state_write(dir_ + "/no/state", dir_ + "/no/state.tmp", {}), ENOENT);
}

} // namespace
