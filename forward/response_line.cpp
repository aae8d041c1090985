// SPDX-License-Identifier: Apache-2.0
// Stored command answers to JSON.
#include "response_line.h"

#include "device_names.h"
#include "utc_stamp.h"
#include "json_text.h"
#include "report_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// The server's escaping undone; an escape it never writes stays as it is.
std::string unescape(const char *s, size_t len)
{
    std::string out;
    out.reserve(len);
    for (size_t i = 0; i < len; i++) {
        // A backslash that ends the text is copied as it is, and s[i + 1] is never read past len.
        if (s[i] != '\\' || i + 1 >= len) {
            out += s[i];
            continue;
        }
        char e = s[i + 1];
        if (e == '\\' || e == 'r' || e == 'n' || e == 't') {
            out += e == '\\' ? '\\' : e == 'r' ? '\r' : e == 'n' ? '\n' : '\t';
            // Both characters of the pair are consumed, so a stored \\n gives a backslash and the
            // letter n, not a newline.
            i++;
        } else if (e == 'x' && i + 3 < len && hex_value(s[i + 2]) >= 0 && hex_value(s[i + 3]) >= 0) {
            // \x41 gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hex_value(s[i + 2]) * 16 + hex_value(s[i + 3]));
            i += 3;
        } else {
            // Only the backslash is copied; the character after it takes its own turn in the loop.
            out += s[i];
        }
    }
    return out;
}

} // namespace

bool response_file_name(const char *name, char *imei)
{
    device_file_kind kind;
    return device_file_of(name, imei, kind) && kind == device_file_kind::command_output;
}

bool response_to_json(const char *line, size_t len, std::string &out)
{
    if (len > kResponseLineMax)
        return false;
    // The first comma ends the stamp; later ones belong to the answer.
    const char *comma = static_cast<const char *>(memchr(line, ',', len));
    int64_t t = 0;
    if (comma == nullptr || !stamp_time(line, static_cast<size_t>(comma - line), t))
        return false;
    const char *text = comma + 1;
    size_t text_len = len - static_cast<size_t>(text - line);
    std::string plain = unescape(text, text_len);
    // The fixed text takes 34 characters and an int64_t at most 20, so 64 is enough.
    char head[64];
    snprintf(head, sizeof head, "{\"_type\":\"response\",\"tst\":%" PRId64 ",\"text\":", t);
    std::string msg = head;
    json_append_string(msg, plain.data(), plain.size());
    msg += ",\"line\":";
    // The line keeps the server's escapes, so their backslashes are doubled here.
    json_append_string(msg, line, len);
    msg += '}';
    out = std::move(msg);
    return true;
}
