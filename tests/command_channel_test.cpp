// SPDX-License-Identifier: Apache-2.0
// The command channel's other half: the tracker's command responses in the
// log, command-output and status files.
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <string>

using tracker::Bytes;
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

// A tracker's text may hold any byte. Stored raw, a line end in it would
// split one answer into two lines, and timesift and every reader after it
// would take the second half for a record of its own.
TEST_F(CommandChannelTest, TrackerTextIsStoredEscapedSoEveryStoredLineIsOneLine)
{
    struct Case {
        std::string text;
        std::string stored;
    };
    const Case cases[] = {
        {"OK\nSTATUS#", "OK\\nSTATUS#"},
        {"A\nB\r\tC", "A\\nB\\r\\tC"},
        {std::string("back\\slash"), "back\\\\slash"},
        {"bell\x07" "del\x7f" "esc\x1b", "bell\\x07del\\x7fesc\\x1b"},
        {std::string("text ends") + '\0' + "\nat its NUL", "text ends"},
        {"Battery:3.9V\n2024-01-01T00:00:00Z,forged", "Battery:3.9V\\n2024-01-01T00:00:00Z,forged"},
    };
    std::string expected;
    for (const Case &c : cases) {
        respond(c.text);
        expected += line(c.stored);
        EXPECT_EQ(read_file(path(".command-output.txt")), expected) << c.stored;
    }
    // The status file holds the latest Battery answer, escaped the same way.
    EXPECT_EQ(read_file(path(".status.txt")), cases[5].stored + "\n");
}

TEST_F(CommandChannelTest, TheTextDumpShowsEveryDataByteAndOtherProtocolsStopThere)
{
    size_t before = log().size();
    feed(tracker::long_packet(0x30, tracker::from_hex("00 00 00 01 01 41"), 1));
    run();
    std::string lines = log().substr(before);
    EXPECT_NE(lines.find("package data as ascii : \\x00 \\x00 \\x00 \\x01 \\x01 A \n"), std::string::npos);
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
