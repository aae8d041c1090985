// SPDX-License-Identifier: Apache-2.0
// JSON text for the messages the forwarder builds from untrusted bytes, and
// the little JSON reading that commands from the broker need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Appends s as a JSON string, quotes included. Valid UTF-8 passes as it is;
// control bytes, quotes and backslashes are escaped, and a byte that starts
// no valid UTF-8 sequence becomes \u00XX (its Latin-1 reading), so the
// result is always valid JSON in valid UTF-8.
void json_append_string(std::string &out, const char *s, size_t len);

// The value of one hexadecimal digit, either case; -1 for any other byte.
int hex_value(char c);

// One member of a flat JSON object as read: its kind and its text (a
// string's decoded bytes, a number's digits as written).
enum class json_kind { none, string, number, literal };
struct json_value {
    json_kind kind = json_kind::none;
    std::string text;
};

// Reads a JSON object whose values are strings, numbers, true, false or null
// (no nested object or array), calling member(name, value) for each; member
// returns false to stop the reading. False when the text is not such an
// object, or is longer than max_len. A string's \u escapes are decoded to
// UTF-8; an escape of a surrogate or of NUL is refused.
template <typename Member> bool json_read_object(const char *s, size_t len, Member member);

namespace json_detail {
struct reader {
    const char *s;
    size_t len;
    size_t i = 0;
};
void skip_blank(reader &r);
bool read_string(reader &r, std::string &out);
bool read_scalar(reader &r, json_value &out);
} // namespace json_detail

template <typename Member> bool json_read_object(const char *s, size_t len, Member member)
{
    using namespace json_detail;
    reader r{s, len};
    skip_blank(r);
    if (r.i >= r.len || r.s[r.i] != '{')
        return false;
    r.i++;
    skip_blank(r);
    if (r.i < r.len && r.s[r.i] == '}') {
        r.i++;
    } else {
        for (;;) {
            std::string name;
            json_value value;
            skip_blank(r);
            if (!read_string(r, name))
                return false;
            skip_blank(r);
            if (r.i >= r.len || r.s[r.i] != ':')
                return false;
            r.i++;
            skip_blank(r);
            if (!read_scalar(r, value))
                return false;
            if (!member(name, value))
                return false;
            skip_blank(r);
            if (r.i < r.len && r.s[r.i] == ',') {
                r.i++;
                continue;
            }
            if (r.i < r.len && r.s[r.i] == '}') {
                r.i++;
                break;
            }
            return false;
        }
    }
    skip_blank(r);
    return r.i == r.len;
}
