// The command channel: command-file polls, leases and unemptiable files, and
// the tracker's command responses in the log, command-output and status files.
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using tracker::Bytes;
using tracker::server_command;
using unit::kTestStamp;
using unit::read_file;

namespace {

class CommandChannelTest : public unit::ConnectionTest {
  protected:
    void SetUp() override
    {
        unit::ConnectionTest::SetUp();
        login();
    }
    std::string command_file() const { return path(".command.txt"); }
    // One idle poll of the command file.
    Bytes poll_commands()
    {
        conn().command.poll_due = true;
        process_command_file(conn(), unit::test_clock());
        return take_output();
    }
    std::string respond(const std::string &text, uint8_t protocol = 0x21)
    {
        size_t before = log().size();
        feed(tracker::long_packet(protocol, Bytes(5, '\0') + text, 1));
        run();
        return log().substr(before);
    }
};

std::string line(const std::string &text) { return std::string(kTestStamp) + text + "\n"; }

} // namespace

TEST_F(CommandChannelTest, LinesLongerThanTwoCharactersAreSentWithTheirLineEnds)
{
    unit::write_file(command_file(), "STATUS#\n\nx\nGMT,W,1,0#");
    EXPECT_EQ(poll_commands(), server_command("STATUS#\n") + server_command("GMT,W,1,0#"));
    EXPECT_TRUE(unit::file_exists(command_file()));
    EXPECT_EQ(read_file(command_file()), "");

    unit::write_file(command_file(), "ab\n\r\nab");  // 3 characters go, 2 and a last 2 do not
    EXPECT_EQ(poll_commands(), server_command("ab\n"));
    EXPECT_EQ(read_file(command_file()), "");
}

TEST_F(CommandChannelTest, NoCommandFileMeansNothingQueuedAndNoFileCreated)
{
    EXPECT_EQ(poll_commands(), "");
    EXPECT_FALSE(unit::file_exists(command_file()));
}

TEST_F(CommandChannelTest, AVeryLongLineIsCutIntoSegmentsThatAreRefusedNotMangled)
{
    unit::write_file(command_file(), std::string(5000, 'L') + "\nSTATUS#\n");
    EXPECT_EQ(poll_commands(), server_command("STATUS#\n"));
    EXPECT_NE(log().find("command of 4094 characters refused"), std::string::npos);
    EXPECT_NE(log().find("command of 907 characters refused"), std::string::npos);
    EXPECT_EQ(read_file(command_file()), "");
}

TEST_F(CommandChannelTest, CommandsThatDoNotFitStayInTheFileInOrder)
{
    std::string content;
    for (int i = 0; i < 40; i++)
        content += std::string(120, static_cast<char>('A' + i % 26)) + "#" + std::to_string(i) + "\n";
    unit::write_file(command_file(), content);

    Bytes sent;
    for (int round = 0; round < 10 && unit::file_exists(command_file()) && !read_file(command_file()).empty();
         round++) {
        Bytes out = poll_commands();
        ASSERT_FALSE(out.empty());
        ASSERT_LE(out.size(), kBufSize);
        sent += out;
    }
    Bytes expected;
    size_t start = 0;
    for (int i = 0; i < 40; i++) {
        size_t end = content.find('\n', start) + 1;
        expected += server_command(content.substr(start, end - start));
        start = end;
    }
    EXPECT_EQ(sent, expected);
}

TEST_F(CommandChannelTest, ALineAppendedWhileTheFileIsOpenElsewhereIsKeptForALaterPoll)
{
    unit::write_file(command_file(), "STATUS#\n");
    int writer = open(command_file().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    if (geteuid() != 0 && fcntl(open(command_file().c_str(), O_RDONLY), F_GETLEASE) < 0)
        GTEST_SKIP() << "file leases are not available here";
    // Someone is in the middle of writing: the poll is put off, nothing is lost.
    EXPECT_EQ(poll_commands(), "");
    ASSERT_EQ(write(writer, "GMT,W,1,0#\n", 11), 11);
    close(writer);
    EXPECT_GT(conn().command.lease_waits, 0);  // the loop asks again a second later
    EXPECT_EQ(poll_commands(), server_command("STATUS#\n") + server_command("GMT,W,1,0#\n"));
    EXPECT_EQ(read_file(command_file()), "");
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
        int fd = open(path.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            ok_ = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            close(fd);
        immutable_ = ok_;
    }
    ~ReadOnlyFile()
    {
        if (!immutable_)
            return;
        int fd = open(path_.c_str(), O_RDONLY);
        int flags = 0;
        if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        if (fd >= 0)
            close(fd);
    }
    bool ok() const { return ok_; }

  private:
    std::string path_;
    bool ok_ = false;
    bool immutable_ = false;
};

TEST_F(CommandChannelTest, AReadOnlyCommandFileIsNotSentAndSaidOnce)
{
    unit::write_file(command_file(), "STATUS#\n");
    ReadOnlyFile read_only(command_file());
    if (!read_only.ok())
        GTEST_SKIP() << "this file system cannot make the file unwritable for this user";
    EXPECT_EQ(poll_commands(), "");
    EXPECT_EQ(poll_commands(), "");
    std::string text = log();
    size_t first = text.find("can be read but not emptied");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("can be read but not emptied", first + 1), std::string::npos);
    EXPECT_EQ(read_file(command_file()), "STATUS#\n");
}

TEST_F(CommandChannelTest, BatteryAnswersAreRecordedInTheStatusFile)
{
    std::string text = "Battery:4.1V,NORMAL!";  // 20 bytes, 25 data bytes with the preamble
    std::string lines = respond(text);
    EXPECT_NE(lines.find(line("command response of length 25 : " + text)), std::string::npos);
    EXPECT_EQ(read_file(path(".command-output.txt")), line(text));
    EXPECT_EQ(read_file(path(".status.txt")), text + "\n");

    for (const std::string &other : {std::string("battery:3.9V"), std::string(" Battery:3.9V")}) {
        respond(other);
        EXPECT_EQ(read_file(path(".status.txt")), text + "\n") << other;
    }
    EXPECT_EQ(read_file(path(".command-output.txt")), line(text) + line("battery:3.9V") + line(" Battery:3.9V"));
}

TEST_F(CommandChannelTest, TheTextDumpShowsEveryDataByteAndOtherProtocolsStopThere)
{
    size_t before = log().size();
    feed(tracker::long_packet(0x30, tracker::from_hex("00 00 00 01 01 41"), 1));
    run();
    std::string lines = log().substr(before);
    EXPECT_NE(lines.find(std::string("package data as ascii : \0 \0 \0 \x01 \x01 A \n", 37)), std::string::npos);
    EXPECT_EQ(lines.find("command response"), std::string::npos);
    EXPECT_FALSE(unit::file_exists(path(".command-output.txt")));
}

TEST_F(CommandChannelTest, ResponseTextsLoseSixBytesAtEvery251stPosition)
{
    auto text_of = [](size_t n) {
        std::string t;
        for (size_t i = 0; i < n; i++)
            t.push_back(static_cast<char>('a' + i % 26));
        return t;
    };
    struct Case {
        size_t n;
        std::string kept;
    } cases[] = {
        {252, text_of(252)},
        {253, text_of(251)},
        {260, text_of(251) + text_of(260).substr(257)},
        {20, text_of(9)},  // a zero byte at data byte 14 ends the text
    };
    for (const Case &c : cases) {
        std::string t = text_of(c.n);
        if (c.n == 20)
            t[9] = '\0';
        respond(t);
        std::string out = read_file(path(".command-output.txt"));
        EXPECT_EQ(out.substr(out.rfind(kTestStamp)), line(c.kept)) << c.n;
    }
}

TEST_F(CommandChannelTest, AResponseWithoutRoomForItsPreambleRecordsNothing)
{
    size_t before = log().size();
    feed(tracker::long_packet(0x21, "abc", 1));
    run();
    EXPECT_NE(log().substr(before).find("package data as ascii : a b c \n"), std::string::npos);
    EXPECT_FALSE(unit::file_exists(path(".command-output.txt")));
}
