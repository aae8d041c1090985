// SPDX-License-Identifier: Apache-2.0
// Packet checksum: CRC-16/X.25.
//
//   width       16
//   polynomial  0x1021, processed reflected (0x8408)
//   initial     0xFFFF
//   reflected   input and output
//   final xor   0xFFFF
//   check       0x906E for the ASCII digits "123456789"
//
// On the wire the CRC stands high byte first. crc16_finish returns it with its
// bytes exchanged, so the value stored least significant byte first in memory
// gives exactly the wire order.
#pragma once

#include <cstddef>
#include <cstdint>

struct Packet;

uint16_t crc16_init();
uint16_t crc16_addbyte(uint16_t reg, uint8_t byte);
// Feeds the low byte, then the high byte.
uint16_t crc16_adduint16(uint16_t reg, uint16_t value);
uint16_t crc16_finish(uint16_t reg);

// The register after feeding count bytes in order.
uint16_t crc16_add(uint16_t reg, const uint8_t *bytes, size_t count);
// The checksum of count bytes, as crc16_finish gives it. Of a short-form
// packet on the wire it covers the bytes from the length byte through the
// serial number; crc16 of the packet record comes to the same.
uint16_t crc16_bytes(const uint8_t *bytes, size_t count);

// Checksum of a short-form packet: length byte, protocol number, up to 250
// data bytes and the two serial bytes, as they stand on the wire.
uint16_t crc16(const Packet &packet);

// Reads or stores a checksum in the byte order of a packet's crc field.
uint16_t crc16_from_wire(const uint8_t *two_bytes);
void crc16_to_wire(uint16_t value, uint8_t *two_bytes);
