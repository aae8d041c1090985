// SPDX-License-Identifier: Apache-2.0
// Text from a tracker made fit for a line of a device file: bytes that could
// end a line, or show as something else, become visible escapes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kEscapedMax = 4;  // one byte becomes at most "\xhh"

// Writes the escaped form of b to out (room for kEscapedMax characters, no
// NUL added); returns its length. A backslash becomes "\\"; CR, LF and TAB
// become "\r", "\n" and "\t"; other bytes below 0x20 and 0x7F become "\x"
// and two lower-case hexadecimal digits; every other byte stays as it is.
size_t escape_byte(uint8_t b, char *out);
// Escapes len bytes into out, which needs room for kEscapedMax * len + 1
// characters, and ends it with a NUL; returns the escaped length.
size_t escape_text(const uint8_t *in, size_t len, char *out);
