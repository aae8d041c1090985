// SPDX-License-Identifier: Apache-2.0
// Checking commands from the broker and writing their acknowledgements.
#include "command_message.h"

#include "json_text.h"

#include <cstring>

namespace {

constexpr size_t kImeiDigits = 16;

// An empty string passes here and is left to the length tests. Tabs and line ends fail, so one
// command can't become two lines in the command file.
bool printable(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7e)
            return false;
    return true;
}

// Ids are written into the queue file between blanks and echoed in JSON.
bool good_id(const std::string &id)
{
    // The blank itself is refused here, though a command's text may hold it.
    if (id.empty() || id.size() > kCommandIdMax)
        return false;
    for (unsigned char c : id)
        if (c <= 0x20 || c > 0x7e)
            return false;
    return true;
}

bool check_text(const std::string &text, std::string &reason)
{
    // This goes first so that the lengths below count characters as well as bytes. On success
    // reason is left as it was.
    if (!printable(text)) {
        reason = "not one line of printable ASCII";
        return false;
    }
    if (text.size() < kCommandTextMin) {
        reason = "shorter than 2 characters";
        return false;
    }
    if (text.size() > kCommandTextMax) {
        reason = "longer than 244 characters";
        return false;
    }
    return true;
}

} // namespace

bool command_parse(const char *payload, size_t len, command_request &out, std::string &reason)
{
    // Cleared before any check, so a refusal can't carry the id of an earlier command, and ttl is
    // back at its default.
    out = command_request{};
    if (len > kCommandPayloadMax) {
        reason = "longer than 4096 bytes";
        return false;
    }
    // The skipped blanks only decide between JSON and a plain line: both branches below still read
    // the payload from its start, so a plain line keeps its leading blanks.
    size_t i = 0;
    while (i < len && (payload[i] == ' ' || payload[i] == '\t'))
        i++;
    if (i < len && payload[i] == '{') {
        // bad_member tells a member refused in the callback, whose reason is already set, from
        // text that could not be read as an object.
        bool have_text = false, bad_member = false;
        bool ok = json_read_object(payload, len, [&](const std::string &name, const json_value &v) {
            if (name == "id") {
                if ((v.kind != json_kind::string && v.kind != json_kind::number) || !good_id(v.text)) {
                    bad_member = true;
                    reason = "bad id";
                    return false;
                }
                // Stored at once, so a bad ttl further on is still refused under this id. The kind
                // counts when duplicates are sought: 7 and "7" are two different commands.
                out.kind = v.kind == json_kind::string ? id_kind::text : id_kind::number;
                out.id = v.text;
            } else if (name == "text") {
                if (v.kind != json_kind::string) {
                    bad_member = true;
                    reason = "text is not a string";
                    return false;
                }
                out.text = v.text;
                have_text = true;
            } else if (name == "ttl") {
                int64_t ttl = 0;
                // Ten digits at most keep the sum below far inside int64_t. A sign, a point or an
                // exponent fails the digit test, so 1e3 is refused, while 2592001 passes it and
                // fails the range.
                bool digits = v.kind == json_kind::number && !v.text.empty() && v.text.size() <= 10;
                for (char c : v.text)
                    digits = digits && c >= '0' && c <= '9';
                if (digits)
                    for (char c : v.text)
                        ttl = ttl * 10 + (c - '0');
                if (!digits || ttl < 1 || ttl > kCommandTtlMax) {
                    bad_member = true;
                    reason = "ttl is not a number of seconds from 1 to 2592000";
                    return false;
                }
                out.ttl = ttl;
            }
            return true;  // other members are left for the publisher's own use
        });
        if (!ok) {
            if (!bad_member)
                reason = "not a JSON object of strings and numbers";
            return false;
        }
        // A missing text is told apart from an empty one, which check_text calls too short.
        if (!have_text) {
            reason = "no text";
            return false;
        }
        return check_text(out.text, reason);
    }
    // A plain line: one line end at its end is allowed, and only there.
    size_t n = len;
    // The order matters: "ab\r\n" goes from 4 bytes to 2, but "ab\n\r" loses only its last byte
    // and is then refused for the line feed left inside.
    if (n > 0 && payload[n - 1] == '\n')
        n--;
    if (n > 0 && payload[n - 1] == '\r')
        n--;
    // Such a command keeps kind none and the default ttl.
    out.text.assign(payload, n);
    return check_text(out.text, reason);
}

bool topic_imei(const char *topic, const std::string &prefix, const char *tail, char *imei)
{
    size_t tlen = strlen(topic), plen = prefix.size(), taillen = strlen(tail);
    // The exact length comes first, so the later reads stay inside topic. With prefix "fleet" and
    // tail "/command" it must be 5 + 1 + 16 + 8 = 30.
    if (tlen != plen + 1 + kImeiDigits + taillen || memcmp(topic, prefix.data(), plen) != 0 || topic[plen] != '/')
        return false;
    const char *digits = topic + plen + 1;
    for (size_t i = 0; i < kImeiDigits; i++)
        if (!((digits[i] >= '0' && digits[i] <= '9') || (digits[i] >= 'A' && digits[i] <= 'F')))
            return false;
    if (memcmp(digits + kImeiDigits, tail, taillen) != 0)
        return false;
    // Written after the last check: on false the caller's buffer is untouched.
    memcpy(imei, digits, kImeiDigits);
    imei[kImeiDigits] = '\0';
    return true;
}

std::string ack_json(id_kind kind, const std::string &id, const std::string &gateway, const std::string &result,
                     const std::string &reason, const std::string &text)
{
    std::string out = "{\"id\":";
    // A number goes out unquoted, just as it was written, so 1.50 is not answered as 1.5.
    if (kind == id_kind::none)
        out += "null";
    else if (kind == id_kind::number)
        out += id;
    else
        json_append_string(out, id.data(), id.size());
    out += ",\"gateway\":";
    json_append_string(out, gateway.data(), gateway.size());
    out += ",\"result\":";
    json_append_string(out, result.data(), result.size());
    if (!reason.empty()) {
        out += ",\"reason\":";
        json_append_string(out, reason.data(), reason.size());
    }
    if (!text.empty()) {
        out += ",\"text\":";
        json_append_string(out, text.data(), text.size());
    }
    out += '}';
    return out;
}

// Missing members, or ones of the wrong kind, don't fail the read but stay empty; handle_ack then
// drops whatever lacks the result "taken".
bool ack_parse(const char *payload, size_t len, ack_message &out)
{
    out = ack_message{};
    if (len > kCommandPayloadMax)
        return false;
    return json_read_object(payload, len, [&](const std::string &name, const json_value &v) {
        if (name == "id") {
            // The null that ack_json writes for a command without id comes back as none here,
            // which makes handle_ack match by text instead.
            out.kind = v.kind == json_kind::string ? id_kind::text
                       : v.kind == json_kind::number ? id_kind::number
                                                     : id_kind::none;
            out.id = out.kind == id_kind::none ? std::string() : v.text;
        } else if (name == "gateway" && v.kind == json_kind::string) {
            out.gateway = v.text;
        } else if (name == "result" && v.kind == json_kind::string) {
            out.result = v.text;
        } else if (name == "text" && v.kind == json_kind::string) {
            out.text = v.text;
        }
        return true;
    });
}
