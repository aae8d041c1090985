// SPDX-License-Identifier: Apache-2.0
#include "web_json.h"

#include <cstdio>

namespace {

// Length of the UTF-8 sequence at p (at most n bytes), 0 when it is none.
size_t utf8_length(const unsigned char *p, size_t n)
{
    unsigned char c = p[0];
    size_t len;
    // The smallest value that needs this many bytes, for refusing longer encodings than necessary.
    unsigned min;
    unsigned value;
    if (c < 0x80)
        return 1;
    if ((c & 0xE0) == 0xC0) {
        len = 2, min = 0x80, value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, min = 0x800, value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, min = 0x10000, value = c & 0x07;
    } else {
        return 0;
    }
    // The text ends in the middle of the sequence.
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        // Each following byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
        value = value << 6 | (p[i] & 0x3F);
    }
    // Refuses overlong forms (C0 AF would be 0x2F, below 0x80), values past the end of Unicode and
    // the surrogates.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return len;
}

} // namespace

void json_string(std::string &out, std::string_view text)
{
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    size_t n = text.size();
    out += '"';
    for (size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c >= 0x80) {
            size_t len = utf8_length(p + i, n - i);
            if (len == 0) {
                out += "\\ufffd";
                i++;
            } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
                out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
                i += 3;
            } else {
                out.append(text.data() + i, len);
                i += len;
            }
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&' || c == '\'') {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
        i++;
    }
    out += '"';
}
