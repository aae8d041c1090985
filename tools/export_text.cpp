// SPDX-License-Identifier: Apache-2.0
// Text from the files in the export's formats: XML and JSON escaping, with
// bytes that are not UTF-8 replaced, since either makes a document invalid.
#include "sift_output.h"
#include "track_export.h"

#include <cstdio>

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

bool cont(unsigned char c)
{
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at p, or 0 when there is none
// (a stray byte, an overlong form, a surrogate, a cut sequence).
size_t utf8_length(const unsigned char *p, const unsigned char *e)
{
    unsigned char c = p[0];
    size_t left = static_cast<size_t>(e - p);
    if (c < 0x80)
        return 1;
    if (c >= 0xC2 && c <= 0xDF)
        return left >= 2 && cont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !cont(p[1]) || !cont(p[2]))
            return 0;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3]))
            return 0;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))
            return 0;
        return 4;
    }
    return 0;
}

}  // namespace

void put_xml(out_buffer &out, const char *text, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *e = p + n;
    while (p < e) {
        unsigned char c = *p;
        size_t len = utf8_length(p, e);
        if (len == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
            (len == 3 && c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE)) {  // U+FFFE, U+FFFF
            out_text(out, kReplacement);
            p += len ? len : 1;
            continue;
        }
        switch (c) {
        case '&': out_text(out, "&amp;"); break;
        case '<': out_text(out, "&lt;"); break;
        case '>': out_text(out, "&gt;"); break;
        case '"': out_text(out, "&quot;"); break;
        case '\'': out_text(out, "&apos;"); break;
        default: out_write(out, reinterpret_cast<const char *>(p), len);
        }
        p += len;
    }
}

void put_json_string(out_buffer &out, const char *text, size_t n)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *e = p + n;
    out_write(out, "\"", 1);
    while (p < e) {
        unsigned char c = *p;
        size_t len = utf8_length(p, e);
        if (len == 0) {
            out_text(out, kReplacement);
            p++;
            continue;
        }
        if (c == '"' || c == '\\') {
            char esc[2] = {'\\', static_cast<char>(c)};
            out_write(out, esc, 2);
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out_write(out, esc, 6);
        } else {
            out_write(out, reinterpret_cast<const char *>(p), len);
        }
        p += len;
    }
    out_write(out, "\"", 1);
}
