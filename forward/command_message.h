// SPDX-License-Identifier: Apache-2.0
// Commands from the broker: the topics they come on, their payload (JSON
// {"id":..., "text":..., "ttl":...} or a plain text line) checked against
// the command file's line rules, and the acknowledgements that answer them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kCommandPayloadMax = 4096;
constexpr size_t kCommandIdMax = 64;
constexpr size_t kCommandTextMin = 2;    // with its line end, 3: shorter lines are skipped by the server
constexpr size_t kCommandTextMax = 244;  // with its line end, 245: the most a server command carries
constexpr int64_t kCommandTtlDefault = 24 * 3600;
constexpr int64_t kCommandTtlMax = 30 * 24 * 3600;

// How the command named itself: no id, a JSON string, or a JSON number
// (kept as written, and answered in the same form).
enum class id_kind : char { none = '-', text = 's', number = 'n' };

struct command_request {
    id_kind kind = id_kind::none;
    std::string id;
    std::string text;  // without line end: printable ASCII only
    int64_t ttl = kCommandTtlDefault;
};

// Reads a command's payload. False with the reason (a few words, for the
// acknowledgement) when it is no command; out still holds the id when one
// could be read, so the refusal can name it.
bool command_parse(const char *payload, size_t len, command_request &out, std::string &reason);

// True when topic is exactly <prefix>/<IMEI><tail> with an IMEI of sixteen
// upper-case hexadecimal digits, as the device files are named; imei (17
// characters with the NUL) is then filled. Nothing else in a topic ever
// names a file.
bool topic_imei(const char *topic, const std::string &prefix, const char *tail, char *imei);

// The acknowledgement: {"id":...,"gateway":...,"result":"taken","text":...}
// or with "result":"refused" and a "reason". text may be empty (left out).
std::string ack_json(id_kind kind, const std::string &id, const std::string &gateway, const std::string &result,
                     const std::string &reason, const std::string &text);

// An acknowledgement read back: who sent it and about which command.
struct ack_message {
    id_kind kind = id_kind::none;
    std::string id, gateway, result, text;
};
bool ack_parse(const char *payload, size_t len, ack_message &out);
