// SPDX-License-Identifier: Apache-2.0
// The command file, looked at by a logged-in connection: which lines become
// commands, the consumed offset and what operators may do to the file, the
// emptying, and the commands put back when a connection ends.
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "command_channel.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using tracker::Bytes;
using tracker::server_command;
using unit::read_file;

namespace {

class CommandFileTest : public unit::ConnectionTest {
  protected:
    void SetUp() override
    {
        unit::ConnectionTest::SetUp();
        login();
        conn().command.watched = true;  // as under the parent's watch
    }
    std::string command_file() const { return path(".command.txt"); }
    std::string offset_file() const { return path(".command.offset"); }
    // Writes the file whole; by default it has been still for a few seconds.
    void write_commands(const std::string &content, int64_t age = 5)
    {
        ASSERT_TRUE(unit::write_file(command_file(), content));
        unit::set_age(command_file(), age);
    }
    void append(const std::string &lines, int64_t age = 5)
    {
        int fd = open(command_file().c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        close(fd);
        unit::set_age(command_file(), age);
    }
    // One look at the file, as the loop makes it when the queue is empty;
    // returns what it queued (the socket takes it all).
    Bytes look()
    {
        conn().command.poll_due = true;
        process_command_file(conn(), unit::test_clock());
        return take_output();
    }
    // Looks until nothing more comes.
    Bytes drain()
    {
        Bytes all;
        for (int i = 0; i < 100; i++) {
            Bytes out = look();
            all += out;
            if (out.empty() && !conn().command.poll_due)
                break;
        }
        return all;
    }
    // The connection ends and the tracker comes back on a new one.
    void reconnect()
    {
        close_connection(conn());
        new_connection(conn(), conn().fd, unit::test_clock());
        login();
        conn().command.watched = true;
    }
    size_t count(const std::string &text) const
    {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            n++;
        return n;
    }
};

Bytes commands(const std::vector<std::string> &lines)
{
    Bytes out;
    for (const std::string &l : lines)
        out += server_command(l);
    return out;
}

TEST_F(CommandFileTest, LinesLongerThanTwoCharactersAreSentWithTheirLineEnds)
{
    write_commands("STATUS#\n\nx\nGMT,W,1,0#\r\nab\n\r\nab");
    EXPECT_EQ(look(), commands({"STATUS#\n", "GMT,W,1,0#\r\n", "ab\n"}));
    // Everything was consumed and written: the next look empties the file.
    EXPECT_EQ(look(), "");
    EXPECT_TRUE(unit::file_exists(command_file()));
    EXPECT_EQ(read_file(command_file()), "");
    EXPECT_EQ(conn().command.state.offset, 0u);

    write_commands(std::string(244, 'M') + "\n");  // 245 characters with the line end: the most a command carries
    EXPECT_EQ(look(), server_command(std::string(244, 'M') + "\n"));
}

TEST_F(CommandFileTest, LinesWithBytesThatAreNotPrintableOrTooLongAreRefusedWhole)
{
    struct Case {
        const char *why;
        std::string line;
        std::string said;  // the diagnostic line, after the stamp
    } cases[] = {
        {"a NUL inside", std::string("AB\0CD#\n", 7), "command of 7 characters refused: it holds the byte 0x00"},
        {"nothing but NULs", std::string(12, '\0') + "\n", "command of 13 characters refused: it holds the byte 0x00"},
        {"bytes above 0x7E", "STAT\xc3\xa9#\n", "command of 8 characters refused: it holds the byte 0xc3"},
        {"DEL", "AB\x7f#\n", "command of 5 characters refused: it holds the byte 0x7f"},
        {"a tab", "AB\tCD#\n", "command of 7 characters refused: it holds the byte 0x09"},
        {"a carriage return that ends no line", "AB\rCD#\n", "command of 7 characters refused: it holds the byte 0x0d"},
        {"246 characters with the line end", std::string(245, 'L') + "\n",
         "command of 246 characters refused: longer than 245"},
        {"longer than the read buffer", std::string(20000, 'L') + "\n",
         "command of 20001 characters refused: longer than 245"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        write_commands(c.line + "STATUS#\n");
        EXPECT_EQ(drain(), server_command("STATUS#\n"));
        EXPECT_EQ(count(c.said + "\n"), 1u) << log();
        write_commands("");
        drain();
    }
    // Two characters or fewer are skipped without a word, whatever they are.
    size_t lines = log().size();
    write_commands(std::string("\0\n\r\n\x01", 5) + "\nSTATUS#\n");
    EXPECT_EQ(drain(), server_command("STATUS#\n"));
    EXPECT_EQ(log().find("refused", lines), std::string::npos);
}

TEST_F(CommandFileTest, ALastLineWithoutLineEndWaitsUntilTheFileHasBeenStillForASecond)
{
    write_commands("STATUS#\nGMT,W,1,0#", 0);
    EXPECT_EQ(look(), server_command("STATUS#\n"));
    const int64_t written = unit::test_clock();
    EXPECT_EQ(command_look_deadline(conn(), written), written + 2);

    // The writer finishes its line meanwhile: it goes whole, once.
    unit::set_clock(written + 1);
    append("\n", 0);
    EXPECT_EQ(look(), server_command("GMT,W,1,0#\n"));
    EXPECT_EQ(command_look_deadline(conn(), unit::test_clock()), INT64_MAX);

    // A writer that stops without a line end: the line goes once the clock
    // has passed a whole second after the last change.
    append("SENALM,ON#", 0);
    const int64_t changed = unit::test_clock();
    EXPECT_EQ(look(), "");
    unit::set_clock(changed + 1);
    EXPECT_EQ(look(), "");
    unit::set_clock(changed + 2);
    EXPECT_TRUE(command_channel_woken(conn(), ChannelWake{true, false, false, false}, unit::test_clock()));
    EXPECT_EQ(look(), server_command("SENALM,ON#"));
    EXPECT_EQ(drain(), "");
}

TEST_F(CommandFileTest, CommandsThatDoNotFitTheQueueFollowInOrder)
{
    std::vector<std::string> lines;
    std::string content;
    for (int i = 0; i < 40; i++) {
        lines.push_back(std::string(120, static_cast<char>('A' + i % 26)) + "#" + std::to_string(i) + "\n");
        content += lines.back();
    }
    write_commands(content);
    Bytes first = look();
    EXPECT_LE(first.size(), kBufSize);
    EXPECT_LT(first.size(), commands(lines).size());
    EXPECT_EQ(first + drain(), commands(lines));
}

TEST_F(CommandFileTest, CommandsNotWrittenWhenTheConnectionEndsGoBackAheadOfNewerLines)
{
    std::vector<std::string> lines;
    std::string content;
    for (int i = 0; i < 40; i++) {
        lines.push_back("CMD," + std::string(100, static_cast<char>('a' + i % 26)) + "," + std::to_string(i) + "#\n");
        content += lines.back();
    }
    write_commands(content);
    conn().command.poll_due = true;
    process_command_file(conn(), unit::test_clock());
    const size_t queued = conn().command.queued_count;
    ASSERT_GT(queued, 2u);
    ASSERT_LT(queued, lines.size());

    // The socket took the first command and a part of the second.
    size_t written = server_command(lines[0]).size() + 5;
    memmove(conn().out_buf, conn().out_buf + written, conn().out_len - written);
    conn().out_len -= written;
    append("NEWER#\n");
    reconnect();
    EXPECT_EQ(count(std::to_string(queued - 1) + " commands not written to the tracker stay in the command file\n"),
              1u);

    std::vector<std::string> expected(lines.begin() + 1, lines.end());
    expected.push_back("NEWER#\n");
    EXPECT_EQ(drain(), commands(expected));
}

TEST_F(CommandFileTest, TheOffsetOutlivesTheConnection)
{
    write_commands("STATUS#\nGMT,W,1,0#\n");
    // Someone reads the file, so it cannot be emptied: only the offset
    // tells what was sent.
    int reader = open(command_file().c_str(), O_RDONLY);
    EXPECT_EQ(drain(), commands({"STATUS#\n", "GMT,W,1,0#\n"}));
    EXPECT_EQ(read_file(command_file()), "STATUS#\nGMT,W,1,0#\n");
    reconnect();
    append("VERSION#\n");
    EXPECT_EQ(drain(), server_command("VERSION#\n"));
    close(reader);
}

// A second login on the connection with another IMEI: the first device's
// state file is given up, so another connection can take its commands, and
// from then on the new device's command file is the one read.
TEST_F(CommandFileTest, ALoginWithAnotherImeiGivesUpTheFirstDeviceAndReadsTheNewOne)
{
    write_commands("STATUS#\n");
    EXPECT_EQ(drain(), server_command("STATUS#\n"));

    const std::string other = "0123456789ABCDE0";
    const std::string other_file = "./" + other + ".command.txt";
    ASSERT_TRUE(unit::write_file(other_file, "VERSION#\n"));
    unit::set_age(other_file, 5);
    feed(tracker::login_packet(other, 2));
    run();
    take_output();  // the login reply and the setup commands
    append("GMT,W,1,0#\n");  // the first device's file is no longer this connection's
    EXPECT_EQ(drain(), server_command("VERSION#\n"));

    // Taken afresh, not as the first device's file taken again.
    EXPECT_STREQ(conn().command.held_imei, other.c_str());
    EXPECT_EQ(read_file("./" + other + ".log.txt").find("taken again"), std::string::npos);
    struct stat held, named;
    ASSERT_EQ(fstat(conn().command.offset_fd, &held), 0);
    ASSERT_EQ(stat(("./" + other + ".command.offset").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    // Another process takes the first device's state file at once.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(offset_file().c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        _exit(fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first device's state file is still locked";
}

// How an operator changes a file whose first two lines were sent. The file
// is held open meanwhile, so it is never emptied, as with an operator's file
// the server may not empty.
TEST_F(CommandFileTest, WhatOperatorsDoToTheFileIsReadAsTheyMeantIt)
{
    const std::string sent = "A#1\nB#2\n";
    enum How { rewrite, replace, touch };
    struct Case {
        const char *action;
        std::string content;
        How how;
        Bytes expected;
    } cases[] = {
        {"append", sent + "C#3\n", rewrite, commands({"C#3\n"})},
        {"the same bytes written over (echo CMD > file)", sent, rewrite, commands({"A#1\n", "B#2\n"})},
        {"the time changed alone (touch): read as a rewrite", sent, touch, commands({"A#1\n", "B#2\n"})},
        {"cut shorter and written anew", "Q#9\n", rewrite, commands({"Q#9\n"})},
        {"other bytes written over, longer", "X#1\nY#2\nZ#3\n", rewrite, commands({"X#1\n", "Y#2\n", "Z#3\n"})},
        {"replaced by a file with one line more (an editor's save)", sent + "C#3\n", replace, commands({"C#3\n"})},
        {"replaced by a file with the same bytes", sent, replace, commands({"A#1\n", "B#2\n"})},
        {"replaced by a longer file with other lines", "X#1\nY#2\nZ#3\n", replace,
         commands({"X#1\n", "Y#2\n", "Z#3\n"})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.action);
        unlink(command_file().c_str());
        write_commands(sent, 20);
        int reader = open(command_file().c_str(), O_RDONLY);
        ASSERT_EQ(drain(), commands({"A#1\n", "B#2\n"}));
        if (c.how == replace) {
            std::string next = command_file() + ".new";
            ASSERT_TRUE(unit::write_file(next, c.content));
            ASSERT_EQ(rename(next.c_str(), command_file().c_str()), 0);
        } else if (c.how == rewrite) {
            ASSERT_TRUE(unit::write_file(command_file(), c.content));
        }
        unit::set_age(command_file(), 10);
        EXPECT_EQ(drain(), c.expected);
        close(reader);
    }
}

TEST_F(CommandFileTest, ARewriteThatKeepsOnlyTheBytesJustBeforeTheOffsetIsReadFromItsStart)
{
    // Longer than the bytes before the offset that a look compares first.
    const std::string second = "SERVER,1,gw.example.net,9000,0#\n";
    write_commands("FIRST#1\n" + second, 20);
    int reader = open(command_file().c_str(), O_RDONLY);  // never emptied, as an operator's file
    ASSERT_EQ(drain(), commands({"FIRST#1\n", second}));
    // Written over with another first line of the same length and a line more.
    ASSERT_TRUE(unit::write_file(command_file(), "OTHER#1\n" + second + "THIRD#3\n"));
    unit::set_age(command_file(), 10);
    EXPECT_EQ(drain(), commands({"OTHER#1\n", second, "THIRD#3\n"}));
    close(reader);
}

// Makes a file unwritable in a way that binds root too: permission bits for
// others, the immutable flag for root. Undone by the destructor.
class ReadOnlyFile {
  public:
    explicit ReadOnlyFile(const std::string &path) : path_(path)
    {
        if (geteuid() != 0) {
            ok_ = chmod(path.c_str(), 0444) == 0;
            return;
        }
        ok_ = set_immutable(true);
        immutable_ = ok_;
    }
    ~ReadOnlyFile()
    {
        if (immutable_)
            set_immutable(false);
    }
    bool ok() const { return ok_; }

  private:
    bool set_immutable(bool on)
    {
        int fd = open(path_.c_str(), O_RDONLY);
        int flags = 0;
        bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
            done = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            close(fd);
        return done;
    }
    std::string path_;
    bool ok_ = false;
    bool immutable_ = false;
};

TEST_F(CommandFileTest, AFileTheServerMayNotWriteIsSentOnceAndKept)
{
    write_commands("STATUS#\n");
    ReadOnlyFile read_only(command_file());
    if (!read_only.ok())
        GTEST_SKIP() << "this file system cannot make the file unwritable for this user";
    EXPECT_EQ(drain(), server_command("STATUS#\n"));
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(read_file(command_file()), "STATUS#\n");
    EXPECT_TRUE(conn().command.compact_impossible);
    EXPECT_EQ(log().find("refused"), std::string::npos);
}

TEST_F(CommandFileTest, NoCommandFileMeansNothingQueuedAndNoneCreated)
{
    EXPECT_EQ(drain(), "");
    EXPECT_FALSE(unit::file_exists(command_file()));
    EXPECT_TRUE(unit::file_exists(offset_file()));  // the device's offset, held by this connection
}

TEST_F(CommandFileTest, ASymlinkOrAFifoInPlaceOfTheFileIsNotRead)
{
    ASSERT_TRUE(unit::write_file("elsewhere.txt", "STATUS#\n"));
    ASSERT_EQ(symlink("elsewhere.txt", command_file().c_str()), 0);
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(drain(), "");
    unlink(command_file().c_str());
    ASSERT_EQ(mkfifo(command_file().c_str(), 0644), 0);
    EXPECT_EQ(drain(), "");  // and no wait for a writer
    EXPECT_EQ(count("command file ./0123456789ABCDEF.command.txt is not a regular file: it is not read\n"), 1u);
}

} // namespace
