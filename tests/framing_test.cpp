// SPDX-License-Identifier: Apache-2.0
// Framing: stray bytes, split and joined packets, footers, long packets and
// the status request on an empty input buffer.
#include "ZR12_frame.h"
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "crc16.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using tracker::Bytes;
using tracker::from_hex;
using tracker::short_packet;
using unit::kTestStamp;

namespace {

// Checks how the front of a byte stream is judged and what a connection then does with it. The
// FrameRule tests call frame_packet and the checksum functions directly on byte strings. The
// FramingTest cases place bytes in the connection's input buffer with feed, move it on with
// process, step or run, and then look at the bytes left in in_len, the queued output and the log.
// Time stands still unless a case moves the test clock, so the limits of a minute and of 300
// seconds are reached without waiting.
class FramingTest : public unit::ConnectionTest {
  protected:
    // The log after the login's own lines.
    std::string log_after_login()
    {
        std::string all = log();
        return all.substr(login_log_size_);
    }
    // Must run before log_after_login is of use: until the mark is taken login_log_size_ is 0 and
    // the whole log, login lines included, comes back.
    void login_and_mark()
    {
        login();
        login_log_size_ = log().size();
    }
    size_t login_log_size_ = 0;
};

// Carries the fixed kTestStamp, so it matches only lines logged while the clock has not been
// moved; the case that moves it spells out its own stamp.
std::string line(const std::string &text) { return std::string(kTestStamp) + text + "\n"; }

// Lets a failed comparison show the kind as a word instead of a bare enum value.
const char *kind_name(FrameKind k)
{
    switch (k) {
    case FrameKind::need_more:
        return "need_more";
    case FrameKind::packet:
        return "packet";
    case FrameKind::stray_byte:
        return "stray_byte";
    case FrameKind::too_long:
        return "too_long";
    }
    // Reached only by a value outside the four kinds. With no default label, a compiler that
    // checks enum switches can point out a kind added later.
    return "?";
}

} // namespace

// The rule alone, over bytes: what the front of a stream holds.
TEST(FrameRule, TheFrontOfAStreamIsWaitedForTakenDroppedOrSkipped)
{
    const Bytes reply = from_hex("78 78 05 01 00 01 D9 DC 0D 0A");
    // 250 data bytes are the most a short packet can carry: the length byte counts protocol, data,
    // serial and checksum, 1 + 250 + 2 + 2 = 255. Start bytes, the length byte itself and stop
    // bytes bring the wire size to 260.
    const Bytes longest_short = short_packet(0x13, Bytes(250, 'x'), 7);
    const Bytes empty_long = tracker::long_packet(0x21, "", 1);
    // Columns that a kind does not use hold 0 or false as fillers. The loop below compares the
    // kind alone for need_more and stray_byte, and leaves out data_length and protocol for
    // too_long.
    struct Case {
        Bytes input;
        FrameKind kind;
        size_t length;       // packet: bytes taken; too_long: bytes on the wire
        bool long_form;
        size_t data_length;
        uint8_t protocol;
        const char *why;
    } cases[] = {
        {reply.substr(0, 4), FrameKind::need_more, 0, false, 0, 0, "shorter than the long header: nothing is judged"},
        {"abcd", FrameKind::need_more, 0, false, 0, 0, "four stray bytes are not judged either"},
        {reply.substr(0, 9), FrameKind::need_more, 0, false, 0, 0, "one byte short"},
        {reply, FrameKind::packet, 10, false, 0, 0x01, "a reply"},
        {reply + reply.substr(0, 3), FrameKind::packet, 10, false, 0, 0x01, "only the front packet"},
        {"a" + reply, FrameKind::stray_byte, 0, false, 0, 0, "a stray byte ahead"},
        {from_hex("79 78 00 05 01"), FrameKind::stray_byte, 0, false, 0, 0, "mixed start bytes start nothing"},
        {from_hex("78 78 03 01 00 01 00 00 0D 0A"), FrameKind::packet, 10, false, 0, 0x01, "a length byte below 5"},
        {longest_short, FrameKind::packet, 260, false, 250, 0x13, "length byte 255"},
        {longest_short.substr(0, 259), FrameKind::need_more, 0, false, 0, 0, "length byte 255, one short"},
        {empty_long, FrameKind::packet, 11, true, 0, 0x21, "an empty long-form packet"},
        {from_hex("79 79 00 04 21 00 01 00 00 0D 0A"), FrameKind::packet, 11, true, 0, 0x21, "a long length of 4"},
        {from_hex("79 79 0F F1 21"), FrameKind::need_more, 0, false, 0, 0, "the longest that can be held waits"},
        {from_hex("79 79 0F F2 21"), FrameKind::too_long, 6 + 0x0FF2, true, 0, 0, "one longer is skipped"},
        {from_hex("79 79 FF FF 21"), FrameKind::too_long, 6 + 0xFFFF, true, 0, 0, "the longest length field"},
    };
    for (const Case &c : cases) {
        const Frame f = frame_packet(reinterpret_cast<const uint8_t *>(c.input.data()), c.input.size());
        // ASSERT rather than EXPECT, because the remaining fields are compared according to the
        // kind and would mislead if it were wrong.
        ASSERT_STREQ(kind_name(f.kind), kind_name(c.kind)) << c.why;
        if (c.kind != FrameKind::packet && c.kind != FrameKind::too_long)
            continue;
        EXPECT_EQ(f.length, c.length) << c.why;
        EXPECT_EQ(f.long_form, c.long_form) << c.why;
        if (c.kind == FrameKind::packet) {
            EXPECT_EQ(f.data_length, c.data_length) << c.why;
            EXPECT_EQ(f.protocol, c.protocol) << c.why;
            // Ties the parts to the whole: an empty short packet gives 4 + 0 + 6 = 10 and an empty
            // long one 5 + 0 + 6 = 11, the trailer being serial, checksum and stop bytes.
            EXPECT_EQ(f.header + f.data_length + kTrailer, f.length) << c.why;
        }
    }
}

// The checksum over bytes is the one over the packet record, and a whole
// short-form packet's own checksum bytes match it.
TEST(FrameRule, TheChecksumOverTheWireBytesMatchesTheRecordsAndThePacketsOwn)
{
    // Covers no data, one byte, a middling size and the short form's maximum.
    for (size_t d : {0u, 1u, 18u, 250u}) {
        const Bytes wire = short_packet(0x12, Bytes(d, '\x5a'), 0x0102);
        const auto *b = reinterpret_cast<const uint8_t *>(wire.data());
        const Frame f = frame_packet(b, wire.size());
        ASSERT_EQ(f.kind, FrameKind::packet);
        Packet p{};
        // The record is filled piece by piece because its serial has a fixed place of its own,
        // while on the wire the serial follows directly after d data bytes.
        memcpy(&p.head, b, kShortHeader);
        memcpy(p.data, b + kShortHeader, d);
        memcpy(p.serial, b + kShortHeader + d, 2);
        // The checksum starts after the two start bytes and covers length, protocol, data and
        // serial. For d = 18 that is 1 + 1 + 18 + 2 = 22 bytes, and the packet's own checksum
        // follows at offset 4 + 18 + 2 = 24.
        const uint16_t over_bytes = crc16_bytes(b + 2, 2 + d + 2);
        EXPECT_EQ(over_bytes, crc16(p)) << d << " data bytes";
        EXPECT_EQ(over_bytes, crc16_from_wire(b + kShortHeader + d + 2)) << d << " data bytes";
    }
}

TEST_F(FramingTest, StrayBytesAreDroppedOneByOneBeforeThePacket)
{
    login_and_mark();
    Bytes packet = short_packet(0x14, "", 1);
    feed("ab" + packet);
    // Each call drops a single stray byte, so two calls bring the 12 bytes down to the 10 of the
    // packet, and the third call takes that.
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
    // Six of the 14 bytes are enough to read the header, so the wait here is for the rest of the
    // packet and not for a length.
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
    // Stray bytes before and between packets.
    Bytes packets = stream;
    // The copy in packets is needed because assign overwrites stream. The result is 1 stray byte,
    // the first 14-byte packet, 2 stray bytes and the other 42 bytes: 59 in all, so the loop tries
    // cuts 0 to 59, with one half empty at either end.
    stream.assign(1, '\x01').append(packets, 0, 14).append("zz").append(packets, 14);
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        // Starts each round from a fresh connection on the same descriptor, so nothing buffered by
        // an earlier cut can affect this one.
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
    // Third byte from the end is the checksum's low byte, ahead of the two stop bytes. Flipping
    // one bit guarantees a mismatch whatever the computed value was.
    bad_crc[bad_crc.size() - 3] ^= 0x40;
    Bytes long_bad_crc = tracker::long_packet(0x99, "hello", 7, 0xBEEF);

    feed(bad_stop + bad_crc + long_bad_crc);
    run();
    // Both replies must appear although their packets' footers were reported, which shows that the
    // report does not stop the dispatch.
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
    // Steps of 7 run through all 256 byte values before repeating, so the data includes zeros,
    // start bytes and stop bytes that must not end or restart the packet.
    for (int i = 0; i < 700; i++)
        data.push_back(static_cast<char>(i * 7));
    Bytes wire = tracker::long_packet(0x33, data, 0xA1B2, 0xC3D4);
    feed(wire);
    run();

    const uint8_t *stored = packet_data(conn().current);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(stored), data.size()), data);
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(packet_trailer(conn().current)), 6), from_hex("A1 B2 C3 D4 0D 0A"));

    // The expected dump has all bytes of the wire except the one at index 4, the protocol number.
    EXPECT_NE(log_after_login().find(line("current packet: " + tracker::log_dump(wire.substr(0, 4) + wire.substr(5)))), std::string::npos);
    EXPECT_EQ(log_after_login().find("invalid footer"), std::string::npos);
}

TEST_F(FramingTest, ALongFormPacketTooLongToHoldIsSkippedWholeWithOneLine)
{
    login_and_mark();
    const Bytes status = short_packet(0x13, from_hex("46 00 00 00"), 9);
    struct Case {
        uint16_t length;  // the length field
        const char *why;
    } cases[] = {
        {0xFFFF, "the longest length field: 65,541 bytes on the wire"},
        {4082, "one more than can be held"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        size_t before = log().size();
        // The filler is the long form's own start byte, so skipped data taken for a new packet
        // would show up as further log lines or a lost reply.
        Bytes wire = from_hex("79 79") + Bytes(1, static_cast<char>(c.length >> 8)) +
                     Bytes(1, static_cast<char>(c.length & 0xFF)) + Bytes(c.length, '\x79') + from_hex("0D 0A");
        wire += status;
        // Arrives in pieces of what the input buffer holds, as reads bring it.
        int calls = 0;
        for (size_t at = 0; at < wire.size();) {
            // Never feeds more than the free space in the input buffer; the loop moves on only if
            // run makes room again.
            size_t n = std::min(kBufSize - conn().in_len, wire.size() - at);
            feed(wire.substr(at, n));
            at += n;
            calls += run();
        }
        EXPECT_EQ(take_output(), short_packet(0x13, "", 9));
        EXPECT_LE(calls, 40) << "bytes are discarded as they arrive, not framed one by one";
        std::string lines = log().substr(before);
        // Only the first new line is compared, since the status packet behind the skipped one adds
        // lines of its own.
        EXPECT_EQ(lines.substr(0, lines.find('\n') + 1),
                  line("long-form packet of length " + std::to_string(c.length) + " skipped: longer than 4081"));
        EXPECT_EQ(lines.find("invalid header"), std::string::npos);
    }

    // The longest packet that can be held is framed as before.
    Bytes longest = tracker::long_packet(0x33, Bytes(4076, 'x'), 1);
    // 4076 data bytes plus 5 for protocol, serial and checksum give the largest length that is
    // held, 4081; with 6 more for start, length and stop bytes the wire size is 4087.
    ASSERT_EQ(longest.size(), 4087u);
    feed(longest);
    run();
    EXPECT_EQ(Bytes(reinterpret_cast<const char *>(packet_data(conn().current)), 4076), Bytes(4076, 'x'));
}

TEST_F(FramingTest, StrayBytesAreLoggedOneByOneUpTo100AMinuteAndCountedBeyond)
{
    login_and_mark();
    auto lines_about = [&](const std::string &text) {
        std::string all = log_after_login();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            n++;
        return n;
    };
    feed(Bytes(250, 'a') + short_packet(0x13, from_hex("46 00 00 00"), 1));
    run();
    EXPECT_EQ(conn().in_len, 0u);
    // The cap limits logging, not dropping: all 250 bytes are gone from the buffer, 100 have a
    // line, and the other 150 are reported once the minute ends.
    EXPECT_EQ(lines_about("invalid header starting with byte: 97\n"), 100u);

    // At the end of the minute, one line counts the rest, even with no
    // further stray byte.
    unit::set_clock(unit::kTestNow + 59);
    process(conn(), unit::test_clock());
    EXPECT_EQ(lines_about("invalid header bytes not logged"), 0u);
    unit::set_clock(unit::kTestNow + 60);
    process(conn(), unit::test_clock());
    EXPECT_NE(log_after_login().find("2021-03-04T05:07:07Z,invalid header bytes not logged in the last minute: 150\n"),
              std::string::npos);

    // A new minute logs its first 100 again.
    feed(Bytes(3, 'b') + short_packet(0x13, from_hex("46 00 00 00"), 2));
    run();
    EXPECT_EQ(lines_about("invalid header starting with byte: 98\n"), 3u);
    EXPECT_EQ(lines_about("invalid header bytes not logged"), 1u);
}

TEST_F(FramingTest, TheLogIsMadeDurableWhenAReplyIsQueuedOrTheInputRunsDryNotAtEveryLine)
{
    login_and_mark();
    const DeviceStream &log_stream = *conn().log_file;
    feed("ab" + short_packet(0x12, tracker::location_data(), 1));
    process(conn(), unit::test_clock());
    EXPECT_TRUE(log_stream.dirty) << "a stray byte with more input behind it: its line waits for the others";
    process(conn(), unit::test_clock());
    EXPECT_TRUE(log_stream.dirty);
    process(conn(), unit::test_clock());
    EXPECT_FALSE(conn().gps_file->dirty) << "a stored report is durable before the next packet";
    run();
    EXPECT_FALSE(log_stream.dirty) << "the input ran dry";

    // The trailing byte is too short to be judged and stays in the buffer, so the input has not
    // run dry and the queued reply alone accounts for the log being durable.
    feed(short_packet(0x13, from_hex("46 00 00 00"), 2) + "c");
    process(conn(), unit::test_clock());
    EXPECT_EQ(conn().in_len, 1u);
    EXPECT_FALSE(log_stream.dirty) << "a reply was queued";
}

TEST_F(FramingTest, StatusRequestGoesOutAfterMoreThan300SecondsOfEmptyInput)
{
    const Bytes status_request = tracker::server_command("STATUS#");
    unit::set_clock(unit::kTestNow + 300);
    step();
    EXPECT_EQ(conn().out_len, 0u);

    unit::set_clock(unit::kTestNow + 301);
    feed("\x78\x78");  // a partial packet holds the request back
    step();
    EXPECT_EQ(conn().out_len, 0u);
    // Empties the buffer by hand; with the clock unchanged, the partial packet is the only thing
    // that held the request back.
    conn().in_len = 0;
    step();
    EXPECT_EQ(take_output(), status_request);
    // The listed field keeps the wall-clock time of the request.
    EXPECT_EQ(conn().last_status_request, unit::kTestNow + 301);

    // The interval now counts from the request at 301: at 601 exactly 300 seconds have passed,
    // which is not yet enough, and at 602 it is 301.
    unit::set_clock(unit::kTestNow + 601);
    step();
    EXPECT_EQ(conn().out_len, 0u);
    unit::set_clock(unit::kTestNow + 602);
    step();
    EXPECT_EQ(take_output(), status_request);
}

TEST_F(FramingTest, SettingTheWallClockAsksForNoStatusOutOfTurn)
{
    // Stepped a day back or forward, the wall clock says nothing about how
    // long the line has been idle.
    for (int64_t t : {unit::kTestNow - 86400, unit::kTestNow + 86400, unit::kTestNow + 400}) {
        unit::step_wall_clock(t);
        step();
        EXPECT_EQ(conn().out_len, 0u) << "wall clock at " << t;
    }
    unit::set_clock(unit::kTestNow + 400 + 301);  // 301 s pass
    step();
    EXPECT_EQ(take_output(), tracker::server_command("STATUS#"));
    EXPECT_EQ(conn().last_status_request, unit::kTestNow + 400 + 301);
}
