// SPDX-License-Identifier: Apache-2.0
// The simulator's packets: exact bytes, what the server's own code makes of
// them, and the framing of what the server sends.
#include "sim_packet.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tracker::Bytes;
using tracker::from_hex;
using unit::kTestStamp;
using unit::read_file;

namespace {

// The length is passed in, so zero bytes inside a packet are kept and count in the comparisons.
Bytes as_bytes(const uint8_t *p, size_t n) { return Bytes(reinterpret_cast<const char *>(p), n); }

// A result of 0 from sim_short_packet means it refused. The check is an EXPECT because a gtest
// ASSERT cannot stand in a function that returns a value; a refusal therefore fails the test but
// still hands back empty Bytes.
Bytes short_packet(uint8_t protocol, const uint8_t *data, size_t len, uint16_t serial)
{
    uint8_t out[kSimShortMax];
    size_t n = sim_short_packet(protocol, data, len, serial, out, sizeof out);
    EXPECT_GT(n, 0u);
    return as_bytes(out, n);
}

const SimStamp kStamp = {2024, 5, 6, 7, 8, 9};
// At 1.8e6 units per degree the latitude comes to 79,999,999.74 and the longitude to
// 100,000,000.26, so one has to round up and the other down. Cutting off the fraction would turn
// the latitude into 04 C4 B3 FF.
const SimFix kFix = {44.4444443, 55.5555557, 60, 300, 5};

} // namespace

TEST(SimPacket, BytesAreThoseOfTheWireFormat)
{
    // With no data the length byte is still 5: one for the protocol, two for the serial and two
    // for the checksum. Start and stop bytes are not counted.
    EXPECT_EQ(short_packet(0x01, nullptr, 0, 1), from_hex("78 78 05 01 00 01 D9 DC 0D 0A"));

    uint8_t imei[kSimImeiBytes];
    sim_login_data(0x0123456789ABCDEFull, imei);
    EXPECT_EQ(as_bytes(imei, sizeof imei), from_hex("01 23 45 67 89 AB CD EF"));

    uint8_t loc[kSimLocationSize];
    ASSERT_EQ(sim_location_data(kFix, kStamp, loc), kSimLocationSize);
    // The year is sent as its offset from 2000, so 2024 is 18 hex. In the last word, 15 2C, the
    // low ten bits hold the course (12C hex is 300), bit 10 says north and bit 12 says there is a
    // fix.
    EXPECT_EQ(as_bytes(loc, sizeof loc), from_hex("18 05 06 07 08 09"  // time
                                                  "C5"                 // 5 satellites
                                                  "04 C4 B4 00"        // 44.4444443 x 1.8e6, rounded
                                                  "05 F5 E1 00"        // 55.5555557 x 1.8e6
                                                  "3C"                 // 60 km/h
                                                  "15 2C"));           // a fix, north, east, course 300

    // Southern and western positions: the same unsigned coordinates, the
    // hemispheres in bits 10 (north) and 11 (west) of the course/status word.
    SimFix south_west = kFix;
    south_west.lat = -kFix.lat;
    south_west.lon = -kFix.lon;
    uint8_t sw[kSimLocationSize];
    sim_location_data(south_west, kStamp, sw);
    // The first 16 bytes are time, satellites, both coordinates and speed, so a sign leaking into
    // a coordinate would show here. Only the word after them may differ: 15 becomes 19 as bit 10
    // clears and bit 11 sets.
    EXPECT_EQ(as_bytes(sw, 16), as_bytes(loc, 16));
    EXPECT_EQ(as_bytes(sw + 16, 2), from_hex("19 2C"));

    // The long form carries the same checksum over the same span.
    uint8_t data[] = {0, 0, 0, 0, 0, 'O', 'K'};
    uint8_t out[64];
    // The long form has a two-byte length: 00 0C is 12, made of protocol 1, data 7, serial 2 and
    // checksum 2. That puts the checksum at offset 14 of 18 bytes.
    size_t n = sim_long_packet(0x21, data, sizeof data, 2, out, sizeof out);
    EXPECT_EQ(as_bytes(out, n), from_hex("79 79 00 0C 21 00 00 00 00 00 4F 4B 00 02") +
                                    as_bytes(out + 14, 2) + from_hex("0D 0A"));

    // Too big for the room or the form: nothing written.
    EXPECT_EQ(sim_short_packet(0x12, loc, sizeof loc, 1, out, 27), 0u);
    // The location above needs 28 bytes, 18 of data and 10 around them, and was offered 27. Here
    // 251 bytes of data would make the length 256, one more than a single length byte can hold.
    uint8_t big[251] = {};
    EXPECT_EQ(sim_short_packet(0x12, big, sizeof big, 1, out, sizeof out), 0u);
}

class SimPacketThroughServer : public unit::ConnectionTest {
  protected:
    // Feeds one packet and runs the server over it, returning what it sent since the last call.
    // The connection lives on between calls, so a login sent first holds for the packets after it.
    Bytes send(const Bytes &packet)
    {
        feed(packet);
        run();
        return take_output();
    }
    std::string file(const char *suffix) const { return read_file(path(suffix)); }
};

TEST_F(SimPacketThroughServer, EveryPacketKindIsStoredAsTheTrackerMeantIt)
{
    uint8_t imei[kSimImeiBytes];
    sim_login_data(0x0123456789ABCDEFull, imei);
    // Only the first ten bytes are compared, so the server may send more after its login reply.
    Bytes answer = send(short_packet(kProtoLogin, imei, sizeof imei, 1));
    EXPECT_EQ(answer.substr(0, 10), from_hex("78 78 05 01 00 01 D9 DC 0D 0A"));

    uint8_t loc[kSimLocationSize];
    sim_location_data(kFix, kStamp, loc);
    send(short_packet(kProtoMergedLocation, loc, sizeof loc, 2));
    // The last three columns are raw packet bytes in decimal: 197 is C5, the satellite byte, and
    // 21,44 is the course word 15 2C. In the south-western line below, 21 becomes 25, which is 19
    // hex.
    EXPECT_EQ(file(".gps.txt"), "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,44\n");
    SimFix south_west = kFix;
    south_west.lat = -kFix.lat;
    south_west.lon = -kFix.lon;
    sim_location_data(south_west, kStamp, loc);
    // This repeats serial 2, and the position is still stored as a second line.
    send(short_packet(kProtoMergedLocation, loc, sizeof loc, 2));
    EXPECT_EQ(file(".gps.txt"), "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,44\n"
                                "2024-05-06T07:08:09Z,-44.444443,-55.555557,60,197,25,44\n");

    // Value-initialised, so the charged flag, which is not set below, reads as 0 in the expected
    // log line.
    SimStatusWord w{};
    w.acc = true;
    w.alarm = true;
    w.located = 1;
    w.power = true;
    w.voltage_level = 5;
    w.signal_level = 4;
    w.alarm_code = 0x02;
    uint8_t alarm[kSimAlarmSize];
    ASSERT_EQ(sim_alarm_data(kFix, kStamp, w, alarm), kSimAlarmSize);
    send(short_packet(kProtoAlarm, alarm, sizeof alarm, 3));
    // The event text comes from alarm code 0x02; the flags of the same status word are checked
    // through the log instead.
    EXPECT_EQ(file(".event.txt"), "2024-05-06T07:08:09Z,44.444443,55.555557,60,tracker removed\n");
    EXPECT_NE(log().find("got status package, acc: 1  charged: 0 alarm:1 located: 1 power: 1"), std::string::npos);

    uint8_t word[kSimStatusWordSize];
    sim_status_data(w, word);
    // The answer to a status packet repeats its protocol and serial and carries no data.
    EXPECT_EQ(send(short_packet(kProtoStatus, word, sizeof word, 4)), short_packet(kProtoStatus, nullptr, 0, 4));

    const char text[] = "Battery:4.10V,NORMAL";
    const uint8_t flags[4] = {0, 0, 0, 0};
    uint8_t data[kSimAnswerPreamble + kSimAnswerTextMax];
    // sizeof text counts the closing NUL, which must not go into the packet, hence the minus one.
    size_t d = sim_answer_data(flags, text, sizeof text - 1, data);
    uint8_t packet[kSimAnswerPacketMax];
    size_t n = sim_long_packet(kProtoCommandResponse, data, d, 5, packet, sizeof packet);
    // A command response gets no answer. Its text goes to two files, and only the command output
    // puts the time stamp in front.
    EXPECT_EQ(send(as_bytes(packet, n)), "");
    EXPECT_EQ(file(".command-output.txt"), std::string(kTestStamp) + text + "\n");
    EXPECT_EQ(file(".status.txt"), std::string(text) + "\n");
}

TEST_F(SimPacketThroughServer, AnAnswerOfTheLongestTextReachesTheCommandOutputWhole)
{
    login();
    // The text is 40 characters over the limit. sim_answer_data has to cut it, since data has room
    // for the preamble and the longest text and no more.
    std::string text(kSimAnswerTextMax + 40, 'x');
    // A running alphabet makes a lost, repeated or shifted stretch visible, which a text of one
    // letter would hide.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>('a' + i % 26);
    const uint8_t flags[4] = {0, 0, 0, 1};
    uint8_t data[kSimAnswerPreamble + kSimAnswerTextMax];
    size_t d = sim_answer_data(flags, text.data(), text.size(), data);
    EXPECT_EQ(d, kSimAnswerPreamble + kSimAnswerTextMax);
    uint8_t packet[kSimAnswerPacketMax];
    size_t n = sim_long_packet(kProtoCommandResponse, data, d, 2, packet, sizeof packet);
    send(as_bytes(packet, n));
    EXPECT_EQ(file(".command-output.txt"), std::string(kTestStamp) + text.substr(0, kSimAnswerTextMax) + "\n");
}

TEST(SimFrame, ServerPacketsAreFramedAsTheServerFramesItsOwnInput)
{
    // The length 11 hex is 17: protocol 1, inner length 1, flags 4, text 7, serial 2, checksum 2.
    // The inner length 0B is 11, the flags and the text together.
    const Bytes status = from_hex("78 78 11 80 0B 00 00 00 00 53 54 41 54 55 53 23 00 00 73 12 0D 0A");
    const Bytes reply = from_hex("78 78 05 01 00 01 D9 DC 0D 0A");
    struct Case {
        Bytes input;
        std::vector<SimFrame> frames;  // in order, until need_more
        const char *why;
    } cases[] = {
        {status, {SimFrame::packet, SimFrame::need_more}, "a whole command"},
        {reply + status, {SimFrame::packet, SimFrame::packet, SimFrame::need_more}, "two in one read"},
        {"ab" + reply, {SimFrame::stray_byte, SimFrame::stray_byte, SimFrame::packet}, "stray bytes ahead"},
        {reply.substr(0, 9), {SimFrame::need_more}, "one byte short"},
        {reply.substr(0, 4), {SimFrame::need_more}, "shorter than any header"},
    };
    for (const Case &c : cases) {
        size_t at = 0;
        for (SimFrame want : c.frames) {
            SimInbound in{};
            SimFrame got = sim_frame(reinterpret_cast<const uint8_t *>(c.input.data()) + at, c.input.size() - at, in);
            ASSERT_EQ(got, want) << c.why << " at " << at;
            // Steps on as a reader of the stream would: past the whole packet, past one stray
            // byte, or not at all while more is needed. After the last whole packet the next call
            // gets zero bytes and has to ask for more.
            at += got == SimFrame::packet ? in.length : got == SimFrame::stray_byte ? 1 : 0;
        }
    }

    SimInbound in{};
    ASSERT_EQ(sim_frame(reinterpret_cast<const uint8_t *>(status.data()), status.size(), in), SimFrame::packet);
    EXPECT_TRUE(in.intact);
    const uint8_t *flags = nullptr;
    const char *text = nullptr;
    size_t n = 0;
    ASSERT_TRUE(sim_command_text(in, &flags, &text, &n));
    EXPECT_EQ(std::string(text, n), "STATUS#");

    // A changed covered byte breaks the checksum; a changed stop byte the stop.
    for (size_t pos : {3u, 9u, 21u}) {
        Bytes bad = status;
        bad[pos] = static_cast<char>(bad[pos] ^ 0x01);
        ASSERT_EQ(sim_frame(reinterpret_cast<const uint8_t *>(bad.data()), bad.size(), in), SimFrame::packet);
        EXPECT_FALSE(in.intact) << "byte " << pos;
    }
    // A reply is no command.
    ASSERT_EQ(sim_frame(reinterpret_cast<const uint8_t *>(reply.data()), reply.size(), in), SimFrame::packet);
    // The reply is framed as a packet like any other, so sim_command_text itself has to turn it
    // down.
    EXPECT_FALSE(sim_command_text(in, &flags, &text, &n));
}
