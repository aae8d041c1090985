// SPDX-License-Identifier: Apache-2.0
// The durable command queue and the command file: every step read back after
// a restart, a crash's cut line ignored, and the server's own offset records
// telling when a line written to the command file was taken.
#include "command_append.h"
#include "command_journal.h"
#include "command_offset.h"
#include "in_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr char kImei[] = "0123456789ABCDEF";
constexpr int64_t kNow = 1717200000;

class InFolder : public InFolderTest {
  protected:
    static std::string get(const std::string &name)
    {
        std::ifstream in(name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void put(const std::string &name, const std::string &text, bool append = false)
    {
        std::ofstream(name, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
    }
    static void age(const std::string &name, int seconds)
    {
        struct timeval tv[2];
        gettimeofday(&tv[0], nullptr);
        tv[0].tv_sec -= seconds;
        tv[1] = tv[0];
        utimes(name.c_str(), tv);
    }

};

journal_command command(const char *id, const char *text, int64_t expires = kNow + 3600)
{
    journal_command c;
    memcpy(c.imei, kImei, sizeof c.imei);
    c.received = kNow;
    c.expires = expires;
    c.kind = *id != '\0' ? id_kind::text : id_kind::none;
    c.id = id;
    c.text = text;
    return c;
}

using JournalTest = InFolder;

TEST_F(JournalTest, EveryStepIsThereAfterARestartAndFinishedOnesGoWhenTheirTimeHasPassed)
{
    {
        command_journal j;
        std::string err;
        ASSERT_TRUE(journal_open(j, kNow, err)) << err;
        ASSERT_EQ(journal_add(j, command("a", "FIRST #1")), 0);
        ASSERT_EQ(journal_add(j, command("", "SECOND#")), 0);
        ASSERT_EQ(journal_add(j, command("c", "THIRD#", kNow + 10)), 0);
        ASSERT_EQ(journal_add(j, command("d", "FOURTH#")), 0);
        auto it = j.commands.begin();
        journal_command &a = it->second, &b = (++it)->second, &c = (++it)->second, &d = (++it)->second;
        ASSERT_EQ(journal_writing(j, a, 77, 10, 5), 0);
        ASSERT_EQ(journal_appended(j, a, 78, 19), 0);
        ASSERT_EQ(journal_ack_due(b, j, "expired"), 0);
        ASSERT_EQ(journal_done(j, c), 0);
        ASSERT_EQ(journal_writing(j, d, 78, 19, 6), 0);
        journal_close(j);
    }
    // A crash in the middle of a line's write leaves it cut: it never took effect.
    put(kJournalName, "D 4", true);

    command_journal j;
    std::string err;
    ASSERT_TRUE(journal_open(j, kNow, err)) << err;
    ASSERT_EQ(j.commands.size(), 4u);
    auto it = j.commands.begin();
    const journal_command &a = it->second, &b = (++it)->second, &c = (++it)->second, &d = (++it)->second;
    EXPECT_EQ(a.state, command_state::appended);
    EXPECT_EQ(a.text, "FIRST #1");
    EXPECT_EQ(a.id, "a");
    EXPECT_EQ(a.ino, 78u);
    EXPECT_EQ(a.end, 19u);
    EXPECT_EQ(a.offset_seq, 5u);
    EXPECT_EQ(b.state, command_state::ack_due);
    EXPECT_EQ(b.kind, id_kind::none);
    EXPECT_EQ(b.result, "expired");
    EXPECT_EQ(c.state, command_state::done);
    EXPECT_EQ(d.state, command_state::writing);
    EXPECT_EQ(d.size_before, 19u);
    // New commands never take an old number.
    ASSERT_EQ(journal_add(j, command("e", "FIFTH#")), 0);
    EXPECT_EQ(j.commands.rbegin()->first, 5u);
    journal_close(j);

    // The finished command is kept while its id could come again, not after.
    command_journal later;
    ASSERT_TRUE(journal_open(later, kNow + 11, err)) << err;
    EXPECT_EQ(later.commands.size(), 4u);
    EXPECT_EQ(later.commands.count(3), 0u);
    journal_close(later);
}

TEST_F(JournalTest, ADamagedJournalIsRefusedNotGuessedAt)
{
    const char *bodies[] = {
        "not the header\n",
        "tracker_forward commands 1\nA 1 0123456789ABCDEF 1 2 s id STATUS#\nX 1\n",
        "tracker_forward commands 1\nA 1 ../../etc/pass 1 2 s id STATUS#\n",
        "tracker_forward commands 1\nA 1 0123456789ABCDEF 1 2 s id ST\x01TUS#\n",
        "tracker_forward commands 1\nA 1 0123456789ABCDEF 1 2 q id STATUS#\n",
    };
    for (const char *body : bodies) {
        SCOPED_TRACE(body);
        put(kJournalName, body);
        command_journal j;
        std::string err;
        EXPECT_FALSE(journal_open(j, kNow, err));
        EXPECT_NE(err.find("is not what this program writes"), std::string::npos) << err;
    }
}

using AppendTest = InFolder;

TEST_F(AppendTest, ALineIsAppendedWholeAndNeverJoinedToAnotherWritersLine)
{
    append_place at;
    std::string err;
    const std::string file = std::string(kImei) + ".command.txt";
    // The service runs with umask 0077; operators of its group append too.
    mode_t before = umask(077);
    ASSERT_EQ(append_line(kImei, "STATUS#", kNow, at, err), append_result::written) << err;
    umask(before);
    EXPECT_EQ(get(file), "STATUS#\n");
    EXPECT_EQ(at.end, 8u);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // An operator's line still being written: the command waits for its end.
    put(file, "RESET", true);
    uint64_t seq = 0;
    EXPECT_EQ(append_prepare(kImei, time(nullptr), at, seq, err), append_result::later);
    EXPECT_EQ(append_line(kImei, "WHERE#", time(nullptr), at, err), append_result::later);
    EXPECT_EQ(get(file), "STATUS#\nRESET");
    // Still for seconds, the server sends that line as it is: the command
    // then starts on a line of its own.
    age(file, 10);
    ASSERT_EQ(append_prepare(kImei, time(nullptr), at, seq, err), append_result::written);
    EXPECT_EQ(at.size_before, 13u);
    ASSERT_EQ(append_line(kImei, "WHERE#", time(nullptr), at, err), append_result::written);
    EXPECT_EQ(get(file), "STATUS#\nRESET\nWHERE#\n");
    EXPECT_EQ(at.end, 21u);

    // A symlink at the name is never written through.
    unlink(file.c_str());
    ASSERT_EQ(symlink("elsewhere", file.c_str()), 0);
    EXPECT_EQ(append_line(kImei, "STATUS#", kNow, at, err), append_result::failed);
    EXPECT_EQ(err, "not a regular file");
    EXPECT_FALSE(std::filesystem::exists("elsewhere"));
}

TEST_F(AppendTest, TheServersOffsetRecordsTellWhenTheLineWasTaken)
{
    const std::string file = std::string(kImei) + ".command.txt";
    const std::string offset = std::string(kImei) + ".command.offset";
    put(file, "OLD#\n");
    // The server reads the device's commands through its lock and records.
    int fd = -1;
    CommandOffset state{};
    pid_t holder = 0;
    int err_no = 0;
    ASSERT_EQ(offset_lock(offset.c_str(), fd, state, holder, err_no), OffsetLock::held);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    offset_reset(state, st.st_ino);
    state.offset = 5;
    ASSERT_EQ(offset_store(fd, state), 0);

    append_place at;
    uint64_t seq = 0;
    std::string err;
    ASSERT_EQ(append_prepare(kImei, kNow, at, seq, err), append_result::written);
    EXPECT_EQ(seq, state.seq);
    ASSERT_EQ(append_line(kImei, "STATUS#", kNow, at, err), append_result::written);
    EXPECT_EQ(append_taken(kImei, at.ino, at.end, seq), taken_state::waiting);

    // A record short of the line: still waiting; one past it: taken.
    state.offset = at.end - 1;
    ASSERT_EQ(offset_store(fd, state), 0);
    EXPECT_EQ(append_taken(kImei, at.ino, at.end, seq), taken_state::waiting);
    state.offset = at.end;
    ASSERT_EQ(offset_store(fd, state), 0);
    EXPECT_EQ(append_taken(kImei, at.ino, at.end, seq), taken_state::taken);

    // Emptied by the server (a newer record): taken, even once the records
    // before it have been overwritten.
    ASSERT_EQ(truncate(file.c_str(), 0), 0);
    offset_reset(state, at.ino);
    ASSERT_EQ(offset_store(fd, state), 0);
    ASSERT_EQ(offset_store(fd, state), 0);
    EXPECT_EQ(append_taken(kImei, at.ino, at.end, seq), taken_state::taken);
    // Emptied by someone else before the server read it: lost.
    const uint64_t newest = state.seq;
    EXPECT_EQ(append_taken(kImei, at.ino, at.end, newest), taken_state::lost);
    // Removed: lost.
    unlink(file.c_str());
    EXPECT_EQ(append_taken(kImei, at.ino, at.end, seq), taken_state::lost);
    offset_release(fd);
}

TEST_F(AppendTest, AfterACrashInTheWriteTheFileTellsWhetherTheLineWentIn)
{
    const std::string file = std::string(kImei) + ".command.txt";
    put(file, "OLD#\nSTATUS#X\n");
    append_place at;
    at.size_before = 5;
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    at.ino = st.st_ino;
    // Only a whole line of exactly the text counts.
    EXPECT_FALSE(append_find(kImei, "STATUS#", at));
    put(file, "STATUS#\n", true);
    ASSERT_TRUE(append_find(kImei, "STATUS#", at));
    EXPECT_EQ(at.end, get(file).size());
    // Before what was there when it was about to be written: never written.
    at.size_before = 22;
    EXPECT_FALSE(append_find(kImei, "OLD#", at));
}

} // namespace
