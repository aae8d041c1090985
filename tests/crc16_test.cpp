// SPDX-License-Identifier: Apache-2.0
// The packet checksum: check value, byte order and the bytes it covers.
#include "ZR12_packet.h"
#include "crc16.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <cstring>

using tracker::from_hex;

TEST(Crc16, CheckValueOfTheNineDigitsIs906EWithWireBytes90Then6E)
{
    uint16_t reg = crc16_init();
    for (const char *p = "123456789"; *p; p++)
        reg = crc16_addbyte(reg, static_cast<uint8_t>(*p));
    EXPECT_EQ(static_cast<uint16_t>(~reg), 0x906E);
    uint16_t fin = crc16_finish(reg);
    EXPECT_EQ(fin, 0x6E90);
    uint8_t wire[2];
    crc16_to_wire(fin, wire);
    EXPECT_EQ(wire[0], 0x90);
    EXPECT_EQ(wire[1], 0x6E);
}

TEST(Crc16, AddUint16FeedsLowByteThenHighByte)
{
    uint16_t a = crc16_adduint16(crc16_init(), 0x3412);
    uint16_t b = crc16_addbyte(crc16_addbyte(crc16_init(), 0x12), 0x34);
    EXPECT_EQ(a, b);
}

static Packet packet_from(const tracker::Bytes &wire)
{
    Packet p{};
    memcpy(&p.head, wire.data(), 4);
    size_t d = data_length(p);
    memcpy(p.data, wire.data() + 4, d);
    memcpy(p.serial, wire.data() + 4 + d, 2);
    memcpy(p.crc, wire.data() + 6 + d, 2);
    memcpy(p.stop, wire.data() + 8 + d, 2);
    return p;
}

TEST(Crc16, PacketChecksumCoversLengthThroughSerialOnly)
{
    Packet reply = packet_from(from_hex("78 78 05 01 00 01 D9 DC 0D 0A"));
    EXPECT_EQ(crc16(reply), crc16_from_wire(reply.crc));

    // Every covered byte changes the checksum; start and stop bytes do not.
    Packet p = packet_from(tracker::short_packet(0x12, tracker::location_data(), 7));
    const uint16_t good = crc16(p);
    Packet q = p;
    q.head.start[0] = 0;
    q.stop[1] = 0;
    EXPECT_EQ(crc16(q), good);
    for (uint8_t *b : {&p.head.protocol, &p.data[0], &p.data[17], &p.serial[0], &p.serial[1]}) {
        *b ^= 0x01;
        EXPECT_NE(crc16(p), good);
        *b ^= 0x01;
    }
    p.head.length ^= 0x01;  // 0x17 becomes 0x16: one data byte less, still covered
    EXPECT_NE(crc16(p), good);
}

TEST(Crc16, ShortLengthBytesCoverNoDataAndLength255CoversAll250)
{
    for (uint8_t len : {0, 3, 4}) {
        Packet p = get_basic_packet();
        p.head.length = len;
        p.head.protocol = 0x13;
        p.data[0] = 0xAA;  // never covered
        uint16_t reg = crc16_init();
        for (uint8_t b : {len, uint8_t{0x13}, uint8_t{0}, uint8_t{0}})
            reg = crc16_addbyte(reg, b);
        EXPECT_EQ(crc16(p), crc16_finish(reg)) << int(len);
    }
    tracker::Bytes data(250, '\x5A');
    Packet full = packet_from(tracker::short_packet(0x22, data, 9));
    EXPECT_EQ(crc16(full), crc16_from_wire(full.crc));
    full.data[249] ^= 1;
    EXPECT_NE(crc16(full), crc16_from_wire(full.crc));
}
