// SPDX-License-Identifier: Apache-2.0
// Writing JSON strings from untrusted bytes, and reading flat JSON objects.
#include "json_text.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at s (at most n bytes), or 0.
size_t utf8_length(const unsigned char *s, size_t n)
{
    // Reads the first byte before looking at n, so the caller must pass at least one byte.
    unsigned char c = s[0];
    size_t want;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    // 0xc0 and 0xc1 could only start overlong forms, and bytes above 0xf4 only code points past
    // U+10FFFF, so neither is accepted as a lead byte.
    if (c >= 0xc2 && c <= 0xdf) {
        want = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        want = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        want = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (n < want)
        return 0;
    for (size_t k = 1; k < want; k++) {
        if ((s[k] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
        cp = (cp << 6) | (s[k] & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((want == 3 && cp < 0x800) || (want == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return want;
}

void append_utf8(std::string &out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}


} // namespace

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Zero is a valid digit, so a character that is not hexadecimal is reported as -1.
    return -1;
}

// Appends to out, quotes included, without clearing it. Valid UTF-8 is copied unchanged, and the
// length is explicit, so a zero byte is escaped like other control characters instead of ending
// the text.
void json_append_string(std::string &out, const char *s, size_t len)
{
    const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
    out += '"';
    for (size_t i = 0; i < len;) {
        unsigned char c = u[i];
        char esc[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            i++;
        } else if (c == '\n') {
            out += "\\n";
            i++;
        } else if (c == '\r') {
            out += "\\r";
            i++;
        } else if (c == '\t') {
            out += "\\t";
            i++;
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            i++;
        } else if (size_t n = utf8_length(u + i, len - i); n > 0) {
            out.append(s + i, n);
            i += n;
        } else {
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            i++;
        }
    }
    out += '"';
}

namespace json_detail {

// May stop at r.len, so whoever reads next must check the bound, as read_string and read_scalar
// do.
void skip_blank(reader &r)
{
    while (r.i < r.len && (r.s[r.i] == ' ' || r.s[r.i] == '\t' || r.s[r.i] == '\n' || r.s[r.i] == '\r'))
        r.i++;
}

// Expects r.i on the opening quote and leaves it just past the closing one. On failure, out may
// hold the part decoded so far and r.i stays where reading stopped.
bool read_string(reader &r, std::string &out)
{
    out.clear();
    if (r.i >= r.len || r.s[r.i] != '"')
        return false;
    r.i++;
    while (r.i < r.len) {
        unsigned char c = static_cast<unsigned char>(r.s[r.i]);
        if (c == '"') {
            r.i++;
            return true;
        }
        // JSON allows control characters in a string only as escapes.
        if (c < 0x20)
            return false;
        if (c != '\\') {
            out += static_cast<char>(c);
            r.i++;
            continue;
        }
        if (++r.i >= r.len)
            return false;
        char e = r.s[r.i++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            if (r.len - r.i < 4)
                return false;
            uint32_t cp = 0;
            for (int k = 0; k < 4; k++) {
                int h = hex_value(r.s[r.i + static_cast<size_t>(k)]);
                if (h < 0)
                    return false;
                cp = cp * 16 + static_cast<uint32_t>(h);
            }
            r.i += 4;
            // Zero and surrogates fail the whole string, so a character written as a surrogate
            // pair of escapes is refused, while the same character as raw UTF-8 bytes passes
            // through.
            if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff))
                return false;
            append_utf8(out, cp);
            break;
        }
        default:
            return false;
        }
    }
    // The input ended before a closing quote.
    return false;
}

// Picks the kind from the first character. Objects and arrays match no branch and return false.
bool read_scalar(reader &r, json_value &out)
{
    if (r.i >= r.len)
        return false;
    char c = r.s[r.i];
    if (c == '"') {
        out.kind = json_kind::string;
        return read_string(r, out.text);
    }
    size_t start = r.i;
    if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-')
            r.i++;
        size_t digits = r.i;
        while (r.i < r.len && r.s[r.i] >= '0' && r.s[r.i] <= '9')
            r.i++;
        // A minus sign with no digit after it is not a number.
        if (r.i == digits)
            return false;
        // A fraction or an exponent is read as part of the number's text.
        while (r.i < r.len && (r.s[r.i] == '.' || r.s[r.i] == 'e' || r.s[r.i] == 'E' || r.s[r.i] == '+' ||
                               r.s[r.i] == '-' || (r.s[r.i] >= '0' && r.s[r.i] <= '9')))
            r.i++;
        out.kind = json_kind::number;
        // The number is kept as its source characters, not converted, so a long integer loses no
        // digits here.
        out.text.assign(r.s + start, r.i - start);
        return true;
    }
    for (const char *word : {"true", "false", "null"}) {
        size_t n = 0;
        while (word[n] != '\0')
            n++;
        // The length is compared first, so the temporary string never reads past the input.
        // Whatever follows the word is left for the caller to examine.
        if (r.len - r.i >= n && std::string(r.s + r.i, n) == word) {
            r.i += n;
            out.kind = json_kind::literal;
            out.text = word;
            return true;
        }
    }
    return false;
}

} // namespace json_detail
