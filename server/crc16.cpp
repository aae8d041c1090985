// SPDX-License-Identifier: Apache-2.0
// CRC-16/X.25: the byte table, the register steps, and the checksum of a run
// of bytes and of a short-form packet.
#include "crc16.h"

#include "ZR12_frame.h"

#include <array>

namespace {

// Entry i: the register after feeding byte i bit by bit into a zero register
// with the reflected polynomial.
constexpr std::array<uint16_t, 256> make_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t r = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; bit++)
            r = (r & 1) ? static_cast<uint16_t>((r >> 1) ^ 0x8408) : static_cast<uint16_t>(r >> 1);
        t[i] = r;
    }
    return t;
}

constexpr std::array<uint16_t, 256> crctab16 = make_table();
static_assert(crctab16[1] == 0x1189 && crctab16[128] == 0x8408 && crctab16[255] == 0x0F78);

} // namespace

uint16_t crc16_init() { return 0xFFFF; }

uint16_t crc16_addbyte(uint16_t reg, uint8_t byte)
{
    return static_cast<uint16_t>((reg >> 8) ^ crctab16[(reg ^ byte) & 0xFF]);
}

uint16_t crc16_adduint16(uint16_t reg, uint16_t value)
{
    reg = crc16_addbyte(reg, static_cast<uint8_t>(value & 0xFF));
    return crc16_addbyte(reg, static_cast<uint8_t>(value >> 8));
}

uint16_t crc16_finish(uint16_t reg)
{
    uint16_t c = static_cast<uint16_t>(~reg);
    return static_cast<uint16_t>((c << 8) | (c >> 8));
}

uint16_t crc16_from_wire(const uint8_t *b) { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }

void crc16_to_wire(uint16_t value, uint8_t *b)
{
    b[0] = static_cast<uint8_t>(value & 0xFF);
    b[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t crc16_add(uint16_t reg, const uint8_t *bytes, size_t count)
{
    for (size_t i = 0; i < count; i++)
        reg = crc16_addbyte(reg, bytes[i]);
    return reg;
}

uint16_t crc16_bytes(const uint8_t *bytes, size_t count) { return crc16_finish(crc16_add(crc16_init(), bytes, count)); }

uint16_t crc16(const Packet &packet)
{
    const uint8_t *head = reinterpret_cast<const uint8_t *>(&packet.head);
    size_t d = frame_data_length(head);
    if (d > kShortDataMax)
        d = kShortDataMax;
    uint16_t reg = crc16_add(crc16_init(), head + 2, 2);  // length byte and protocol number
    reg = crc16_add(reg, packet.data, d);
    reg = crc16_add(reg, packet.serial, 2);
    return crc16_finish(reg);
}
