// SPDX-License-Identifier: Apache-2.0
// The packet record and outbound packets: wire bytes, traces, the full queue.
#include "ZR12_packet.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

using tracker::Bytes;
using tracker::from_hex;

// Copies exactly four bytes into the head, so the argument must hold at least four; the rest of
// the packet stays zero.
static Packet with_header(const Bytes &first_bytes)
{
    Packet p{};
    memcpy(&p.head, first_bytes.data(), 4);
    return p;
}

TEST(PacketRecord, DataLengthAndFormFollowTheHeader)
{
    // Short packets carry length - 5 data bytes and are 10 bytes longer than their data: FF is
    // 255, so 250 and 260. Long ones use a two-byte length, high byte first, and add 11: 01 04 is
    // 260, so 255 and 266. A length below 5 gives 0 rather than wrapping around.
    struct Case {
        const char *header;
        size_t data_length;
        size_t packet_length;
        bool v2;
        bool valid;
    } cases[] = {
        {"78 78 03 01", 0, 10, false, true},        // length below 5: no data
        {"78 78 05 01", 0, 10, false, true},
        {"78 78 FF 01", 250, 260, false, true},     // largest short packet
        {"79 79 00 04", 0, 11, true, true},         // long length below 5: never negative
        {"79 79 01 04", 255, 266, true, true},
        {"79 79 10 00", 4076, 4087, true, true},    // 4096 counts as 4081
        {"79 79 FF FF", 4076, 4087, true, true},
        {"79 78 00 10", 11, 22, true, false},       // first byte decides the form, both decide validity
        {"78 79 10 00", 11, 21, false, false},
        {"00 78 05 01", 0, 10, false, false},
    };
    for (const Case &c : cases) {
        Packet p = with_header(from_hex(c.header));
        EXPECT_EQ(data_length(p), c.data_length) << c.header;
        EXPECT_EQ(packet_length(p), c.packet_length) << c.header;
        EXPECT_EQ(is_v2(p), c.v2) << c.header;
        EXPECT_EQ(validate_startbits(p), c.valid) << c.header;
    }
}

class OutboundTest : public unit::ConnectionTest {};

TEST_F(OutboundTest, RepliesAndServerCommandsHaveTheirExactWireBytes)
{
    const uint8_t serial[2] = {0x00, 0x01};
    ASSERT_TRUE(send_data_packet(conn(), create_response(0x01, serial), unit::test_clock()));
    EXPECT_EQ(take_output(), from_hex("78 78 05 01 00 01 D9 DC 0D 0A"));

    // Both length fields follow from the 7 characters of the text: 7 + 10 = 0x11 in the packet's
    // length byte, 7 + 4 = 0x0B in the command's own. The whole packet takes 7 + 15 = 22 bytes.
    EXPECT_EQ(send_command(conn(), "STATUS#", unit::test_clock()), SendResult::queued);
    EXPECT_EQ(take_output(), from_hex("78 78 11 80 0B 00 00 00 00 53 54 41 54 55 53 23 00 00 73 12 0D 0A"));

    EXPECT_EQ(send_command(conn(), "", unit::test_clock()), SendResult::queued);
    Bytes empty = take_output();
    EXPECT_EQ(empty.size(), 15u);
    EXPECT_EQ(empty.substr(0, 9), from_hex("78 78 0A 80 04 00 00 00 00"));

    // 245 is the largest text that fits, since 245 + 10 = 255 fills the length byte; the inner
    // length is 245 + 4 = 0xF9.
    std::string longest(245, 'A');
    EXPECT_EQ(send_command(conn(), longest.c_str(), unit::test_clock()), SendResult::queued);
    Bytes out = take_output();
    ASSERT_EQ(out.size(), 260u);
    EXPECT_EQ(out, tracker::server_command(longest));
    EXPECT_EQ(static_cast<uint8_t>(out[2]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(out[4]), 0xF9);
}

TEST_F(OutboundTest, ACommandTooLongForTheLengthByteIsRefusedWhole)
{
    login();
    // One character more would need a length of 256, which a single byte cannot hold.
    std::string text(246, 'B');
    EXPECT_EQ(send_command(conn(), text.c_str(), unit::test_clock()), SendResult::too_long);
    EXPECT_EQ(conn().out_len, 0u);
    EXPECT_NE(log().find("command of 246 characters refused"), std::string::npos);
}

TEST_F(OutboundTest, TracesListTheBytesOfEachQueuedPacketOnly)
{
    login();
    const uint8_t serial[2] = {0x00, 0x01};
    send_data_packet(conn(), create_response(0x01, serial), unit::test_clock());
    send_command(conn(), "STATUS#", unit::test_clock());
    // Trace bytes are lower-case hex without a leading zero, so 0x05 shows as "5", and a space
    // follows the last one too.
    std::string expected = std::string(unit::kTestStamp) + "sent response: 78 78 5 1 0 1 d9 dc d a \n" +
                           unit::kTestStamp +
                           "sent response: 78 78 11 80 b 0 0 0 0 53 54 41 54 55 53 23 0 0 73 12 d a \n";
    std::string log_text = log();
    // Without this check a shorter log would make the unsigned subtraction below wrap around.
    // Comparing only the tail leaves out whatever the login logged.
    ASSERT_GE(log_text.size(), expected.size());
    EXPECT_EQ(log_text.substr(log_text.size() - expected.size()), expected);
}

TEST_F(OutboundTest, AFullQueueTakesNothingAndSaysWhichPacketWasDropped)
{
    login();
    // Setting the length directly stands in for queued packets; their contents don't matter here.
    conn().out_len = kBufSize - 21;  // room for 21 bytes, the status command needs 22
    EXPECT_EQ(send_command(conn(), "STATUS#", unit::test_clock()), SendResult::queue_full);
    EXPECT_EQ(conn().out_len, kBufSize - 21);
    // 128 is 0x80, the protocol number byte of a server command.
    EXPECT_NE(log().find("output queue full, dropped packet of protocol number 128"), std::string::npos);

    // The limit is inclusive: a packet may fill the queue to its last byte.
    conn().out_len = kBufSize - 22;  // exactly enough
    EXPECT_EQ(send_command(conn(), "STATUS#", unit::test_clock()), SendResult::queued);
    EXPECT_EQ(conn().out_len, kBufSize);
}
