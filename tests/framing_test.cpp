// Framing: stray bytes, split and joined packets, footers, long packets and
// the status request on an empty input buffer.
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tracker::Bytes;
using tracker::from_hex;
using tracker::short_packet;
using unit::kTestStamp;

namespace {

class FramingTest : public unit::ConnectionTest {
  protected:
    // The log after the login's own lines.
    std::string log_after_login()
    {
        std::string all = log();
        return all.substr(login_log_size_);
    }
    void login_and_mark()
    {
        login();
        login_log_size_ = log().size();
    }
    size_t login_log_size_ = 0;
};

std::string line(const std::string &text) { return std::string(kTestStamp) + text + "\n"; }

} // namespace

TEST_F(FramingTest, StrayBytesAreDroppedOneByOneBeforeThePacket)
{
    login_and_mark();
    Bytes packet = short_packet(0x14, "", 1);
    feed("ab" + packet);
    process(conn(), unit::test_clock());
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().in_len, 10u);
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().in_len, 0u);
    EXPECT_EQ(log_after_login(), line("invalid header starting with byte: 97") +
                                     line("invalid header starting with byte: 98") + line("packet recieved.") +
                                     line("current packet: " + tracker::log_dump(packet)));
}

TEST_F(FramingTest, APacketSplitAcrossReadsWaitsForItsRest)
{
    Bytes status = short_packet(0x13, from_hex("46 00 00 00"), 0x0203);
    feed(status.substr(0, 6));
    EXPECT_FALSE(process_has_work(conn()));
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().in_len, 6u);
    EXPECT_EQ(conn().out_len, 0u);
    feed(status.substr(6));
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().in_len, 0u);
    EXPECT_EQ(take_output(), short_packet(0x13, "", 0x0203));
}

TEST_F(FramingTest, EverySplitOfAStreamGivesTheSameRepliesInOrder)
{
    Bytes stream;
    Bytes expected;
    for (uint16_t serial = 1; serial <= 4; serial++) {
        stream += short_packet(0x13, from_hex("2D 00 00 00"), serial);
        expected += short_packet(0x13, "", serial);
    }
    stream = "\x01" + stream.substr(0, 14) + "zz" + stream.substr(14);  // stray bytes before and between packets
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        new_connection(conn(), conn().fd, unit::test_clock());
        feed(stream.substr(0, cut));
        run();
        feed(stream.substr(cut));
        run();
        EXPECT_EQ(conn().in_len, 0u) << "cut at " << cut;
        EXPECT_EQ(take_output(), expected) << "cut at " << cut;
    }
}

TEST_F(FramingTest, TwoPacketsInOneReadAreHandledByTwoCallsInOrder)
{
    feed(short_packet(0x13, from_hex("46 00 00 00"), 1) + short_packet(0x13, from_hex("46 00 00 00"), 2));
    process(conn(), unit::test_clock());
    EXPECT_EQ(take_output(), short_packet(0x13, "", 1));
    process(conn(), unit::test_clock());
    EXPECT_EQ(take_output(), short_packet(0x13, "", 2));
    EXPECT_EQ(conn().in_len, 0u);
}

TEST_F(FramingTest, BadFootersAreReportedAndThePacketIsStillDispatched)
{
    login_and_mark();
    Bytes bad_stop = short_packet(0x13, from_hex("46 00 00 00"), 5);
    bad_stop.back() = '\x0B';
    Bytes bad_crc = short_packet(0x13, from_hex("46 00 00 00"), 6);
    bad_crc[bad_crc.size() - 3] ^= 0x40;
    Bytes long_bad_crc = tracker::long_packet(0x99, "hello", 7, 0xBEEF);

    feed(bad_stop + bad_crc + long_bad_crc);
    run();
    EXPECT_EQ(take_output(), short_packet(0x13, "", 5) + short_packet(0x13, "", 6));
    std::string text = log_after_login();
    size_t first = text.find("invalid footer bytes or checksum.");
    ASSERT_NE(first, std::string::npos);
    size_t second = text.find("invalid footer bytes or checksum.", first + 1);
    ASSERT_NE(second, std::string::npos);
    // The long-form packet's checksum is carried, not checked.
    EXPECT_EQ(text.find("invalid footer bytes or checksum.", second + 1), std::string::npos);
    EXPECT_NE(text.find("package data as ascii : h e l l o \n"), std::string::npos);
}

TEST_F(FramingTest, ALongPacketKeepsAllItsDataAndTrailerAsReceived)
{
    login_and_mark();
    Bytes data;
    for (int i = 0; i < 700; i++)
        data.push_back(static_cast<char>(i * 7));
    Bytes wire = tracker::long_packet(0x33, data, 0xA1B2, 0xC3D4);
    feed(wire);
    run();

    const uint8_t *stored = packet_data(conn().current);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(stored), data.size()), data);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(packet_trailer(conn().current)), 6), from_hex("A1 B2 C3 D4 0D 0A"));

    EXPECT_NE(log_after_login().find(line("current packet: " + tracker::log_dump(wire.substr(0, 4) + wire.substr(5)))), std::string::npos);
    EXPECT_EQ(log_after_login().find("invalid footer"), std::string::npos);
}

TEST_F(FramingTest, AnOversizedLongLengthTakes4087BytesAndTheRestIsStray)
{
    Bytes data(4076, 'x');
    Bytes wire = from_hex("79 79 10 00 21") + data + from_hex("00 01 00 00 0D 0A") + "!";
    ASSERT_EQ(wire.size(), 4088u);
    feed(wire);
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().in_len, 1u);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(packet_trailer(conn().current)), 6), from_hex("00 01 00 00 0D 0A"));
}

TEST_F(FramingTest, StatusRequestGoesOutAfterMoreThan300SecondsOfEmptyInput)
{
    const Bytes status_request = tracker::server_command("STATUS#");
    unit::set_clock(unit::kTestNow + 300);
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().out_len, 0u);

    unit::set_clock(unit::kTestNow + 301);
    feed("\x78\x78");  // a partial packet holds the request back
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().out_len, 0u);
    conn().in_len = 0;
    process(conn(), unit::test_clock());
    EXPECT_EQ(take_output(), status_request);
    EXPECT_EQ(conn().last_status_request, unit::kTestNow + 301);

    // A clock set back makes the unsigned difference huge: asked at once.
    unit::set_clock(unit::kTestNow + 100);
    process(conn(), unit::test_clock());
    EXPECT_EQ(take_output(), status_request);
}
