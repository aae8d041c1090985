// SPDX-License-Identifier: Apache-2.0
// The command file's offset record: its two slots, the lock that names its
// holder, and the rule that matches an offset to the file a look finds.
#include "command_offset.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using OffsetTest = unit::TempDirTest;

constexpr const char *kPath = "./0123456789ABCDEF.command.offset";

// The offset and the size are past 32 bits, and the second hash starts with a zero digit, so a
// field that is cut short or loses its leading zero shows up when the record is read back. The
// sequence number stays as offset_reset leaves it; tests that store the record set it themselves.
CommandOffset sample()
{
    CommandOffset s{};
    offset_reset(s, 1234567);
    s.offset = 99999999999;
    s.prefix_hash = 0xfedcba9876543210ULL;
    s.tail_hash = 0x0123456789abcdefULL;
    s.size_seen = 100000000000;
    s.mtime_ns = 1714979289123456789;
    return s;
}

// The sequence number is compared too, so a match tells which store a record came from, not just
// that its contents agree.
bool same(const CommandOffset &a, const CommandOffset &b)
{
    return a.ino == b.ino && a.offset == b.offset && a.prefix_hash == b.prefix_hash && a.tail_hash == b.tail_hash &&
           a.size_seen == b.size_seen && a.mtime_ns == b.mtime_ns && a.seq == b.seq;
}

TEST_F(OffsetTest, ARecordReadsBackAsWrittenAndADamagedOneIsRejected)
{
    CommandOffset s = sample();
    // The largest 64-bit values: the record must still fill exactly one slot.
    s.seq = 18446744073709551615ULL;
    s.ino = 18446744073709551615ULL;
    char rec[kOffsetSlot + 1];
    ASSERT_EQ(offset_format(s, rec, sizeof rec), kOffsetSlot);
    CommandOffset back{};
    ASSERT_TRUE(offset_parse(rec, kOffsetSlot, back));
    EXPECT_TRUE(same(s, back));
    for (size_t at : {size_t{7}, size_t{30}, size_t{60}}) {
        std::string torn(rec, kOffsetSlot);
        // The byte is sure to change: a '1' becomes '2', anything else becomes '1'. A digit stays
        // a digit, so the record can still look well formed and must be rejected all the same.
        torn[at] = torn[at] == '1' ? '2' : '1';
        EXPECT_FALSE(offset_parse(torn.data(), kOffsetSlot, back)) << at;
    }
    // A slot of blanks is no record either.
    EXPECT_FALSE(offset_parse(std::string(kOffsetSlot, ' ').data(), kOffsetSlot, back));
}

TEST_F(OffsetTest, TheLatestWholeRecordCountsAndATornWriteLeavesThePreviousOne)
{
    int fd = -1, err = 0;
    pid_t holder = 0;
    CommandOffset s{};
    ASSERT_EQ(offset_lock(kPath, fd, s, holder, err), OffsetLock::held);
    EXPECT_EQ(s.offset, 0u);  // a new file: nothing consumed
    CommandOffset first = sample();
    // Carries on the numbering of the record the lock returned, since the sequence number decides
    // both the slot and which record is the latest.
    first.seq = s.seq;
    ASSERT_EQ(offset_store(fd, first), 0);
    // Copied after the store, so it continues from the number the first store left; the second
    // record then goes to the other slot and the first stays whole.
    CommandOffset second = first;
    second.offset = 5;
    ASSERT_EQ(offset_store(fd, second), 0);
    offset_release(fd);

    // Locking again reads the record back from the file, so the comparison does not rest on what
    // is in memory.
    ASSERT_EQ(offset_lock(kPath, fd, s, holder, err), OffsetLock::held);
    EXPECT_TRUE(same(s, second));
    // A power cut in the middle of the next write damages the slot it goes
    // to, which held the record before: the last whole one still counts.
    ASSERT_EQ(pwrite(fd, "x", 1, static_cast<off_t>(((second.seq + 1) % 2) * kOffsetSlot + 20)), 1);
    offset_release(fd);
    ASSERT_EQ(offset_lock(kPath, fd, s, holder, err), OffsetLock::held);
    EXPECT_TRUE(same(s, second));
    // Now the slot of the latest record itself. With a sequence number of 2, the write above hit
    // slot 1 and this one hits slot 0, which leaves no whole record.
    ASSERT_EQ(pwrite(fd, "x", 1, static_cast<off_t>((second.seq % 2) * kOffsetSlot + 20)), 1);
    offset_release(fd);
    ASSERT_EQ(offset_lock(kPath, fd, s, holder, err), OffsetLock::held);
    EXPECT_EQ(s.offset, 0u) << "both slots damaged: read from the start";
    offset_release(fd);
}

TEST_F(OffsetTest, OneProcessHoldsTheDeviceAndAnotherLearnsItsPid)
{
    // The child reports through the pipe once it has tried the lock; without that wait the parent
    // could get there first and find the device free.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = -1, err = 0;
        pid_t holder = 0;
        CommandOffset s{};
        char ok = offset_lock(kPath, fd, s, holder, err) == OffsetLock::held ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        // Stays alive, because the lock lasts only as long as its process.
        pause();
        _exit(0);
    }
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');

    int fd = -1, err = 0;
    pid_t holder = 0;
    CommandOffset s{};
    EXPECT_EQ(offset_lock(kPath, fd, s, holder, err), OffsetLock::busy);
    EXPECT_EQ(holder, child);
    // A refused lock hands out no descriptor, so there is nothing to release here.
    EXPECT_EQ(fd, -1);

    kill(child, SIGKILL);
    // Waits until the child is really gone; kill returns before that, and the lock might still be
    // there.
    waitpid(child, nullptr, 0);
    EXPECT_EQ(offset_lock(kPath, fd, s, holder, err), OffsetLock::held) << "the lock goes with its holder";
    offset_release(fd);
    close(ready[0]);
    close(ready[1]);
}

// What the parent records when the command file of a device that no
// connection serves changes: a cut alone, and only while nobody holds the
// device.
TEST_F(OffsetTest, ACutSeenWhileNoConnectionHoldsTheDeviceIsRecordedAndNothingElse)
{
    constexpr const char *kCommand = "./0123456789ABCDEF.command.txt";
    const std::string sent = "WHERE#\nWHERE#\n";
    enum Change { cut, grow, replace_shorter, remove_offset };
    struct Case {
        const char *what;
        Change change;
        bool held;          // a connection holds the device meanwhile
        bool recorded;
    } cases[] = {
        {"emptied", cut, false, true},
        {"emptied while a connection holds the device: it sees the file itself", cut, true, false},
        {"written longer: nothing tells a rewrite from an append", grow, false, false},
        {"replaced by a shorter file: the connection's rule for another file holds", replace_shorter, false, false},
        {"no offset file: nothing to record, and none is made", remove_offset, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(unit::write_file(kCommand, sent));
        // The inode is taken before the change, so that the record names the file that was
        // consumed even when another one replaces it.
        struct stat st;
        ASSERT_EQ(stat(kCommand, &st), 0);
        // Each case starts without the record the previous one left.
        unlink(kPath);
        int fd = -1, err = 0;
        pid_t holder = 0;
        CommandOffset s{};
        ASSERT_EQ(offset_lock(kPath, fd, s, holder, err), OffsetLock::held);
        offset_reset(s, static_cast<uint64_t>(st.st_ino));
        // All 14 bytes count as sent and seen, so a cut to 0 falls below the offset, while the
        // grown file has 21.
        s.offset = s.size_seen = sent.size();
        ASSERT_EQ(offset_store(fd, s), 0);
        if (!c.held)
            offset_release(fd);

        if (c.change == cut)
            ASSERT_EQ(truncate(kCommand, 0), 0);
        else if (c.change == grow)
            ASSERT_TRUE(unit::write_file(kCommand, sent + "WHERE#\n"));
        else if (c.change == replace_shorter)
            ASSERT_TRUE(unit::write_file("./next", "X#\n") && rename("./next", kCommand) == 0);
        else
            unlink(kPath);
        EXPECT_EQ(offset_note_cut(kPath, kCommand, err), c.recorded ? CutNote::recorded : CutNote::unchanged);
        offset_release(fd);

        // Checked before the lock below, which would create the missing file itself.
        if (c.change == remove_offset) {
            EXPECT_NE(access(kPath, F_OK), 0);
            continue;
        }
        CommandOffset now{};
        ASSERT_EQ(offset_lock(kPath, fd, now, holder, err), OffsetLock::held);
        offset_release(fd);
        // Also after a replacement the record still names the old file; finding the new one is
        // left to offset_resume.
        EXPECT_EQ(now.ino, static_cast<uint64_t>(st.st_ino));
        EXPECT_EQ(now.offset, c.recorded ? 0u : sent.size());
    }
}

TEST(OffsetResume, AFileIsReadOnFromTheOffsetOnlyWhenItIsTheOneConsumed)
{
    // File 7 with 100 bytes consumed out of 120 seen, so 20 were still unread at the last look.
    CommandOffset s{};
    offset_reset(s, 7);
    s.offset = 100;
    s.tail_hash = 42;
    s.size_seen = 120;
    s.mtime_ns = 1000;
    // A look gives inode, size and time. For the same file the tail hash must still be 42: at 150
    // bytes, 42 reads on from 100 and 43 restarts. A new time at an unchanged 120 bytes means a
    // rewrite once the file is quiet, and a wait before that. Another inode leads to the prefix
    // check only when the file is longer than 100 bytes.
    struct Case {
        const char *what;
        FileLook look;
        uint64_t tail;
        Resume expected;
        bool quiet = true;
    } cases[] = {
        {"unchanged", {7, 120, 1000}, 42, Resume::same},
        {"appended to", {7, 150, 2000}, 42, Resume::same},
        {"appended to, within the same clock tick", {7, 150, 1000}, 42, Resume::same},
        {"cut shorter than the offset", {7, 99, 2000}, 42, Resume::restart},
        {"cut to the offset exactly, time changed", {7, 100, 2000}, 42, Resume::same},
        {"rewritten with the same length", {7, 120, 2000}, 42, Resume::restart},
        {"changed, not yet longer, not still yet (an append in progress)", {7, 120, 2000}, 42, Resume::wait, false},
        {"appended to, not still yet", {7, 150, 2000}, 42, Resume::same, false},
        {"rewritten longer: bytes before the offset differ", {7, 150, 2000}, 43, Resume::restart},
        {"another file, longer than the offset", {8, 150, 2000}, 0, Resume::check_prefix},
        {"another file, as long as the offset", {8, 100, 2000}, 0, Resume::restart},
        {"another file, shorter", {8, 10, 2000}, 0, Resume::restart},
    };
    for (const Case &c : cases)
        EXPECT_EQ(offset_resume(s, c.look, c.tail, c.quiet), c.expected) << c.what;

    // Nothing consumed and no file known: although 10 bytes are more than the offset of 0, there
    // is no prefix to check, and the file need not be quiet.
    CommandOffset fresh{};
    offset_reset(fresh, 0);
    EXPECT_EQ(offset_resume(fresh, FileLook{5, 10, 1}, 0, false), Resume::restart) << "the first file ever seen";
}

} // namespace
