// SPDX-License-Identifier: Apache-2.0
// FORWARD_* variables, checked one by one, and the password file.
#include "forward_settings.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

// The variable's value, or nullptr when it is unset or empty: an empty value
// means the default, as for the server's settings.
const char *setting(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

bool read_int(const char *name, int low, int high, int &out, std::string &err, const char *what)
{
    const char *v = setting(name);
    if (v == nullptr)
        return true;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || *end != '\0' || n < low || n > high || !(*v >= '0' && *v <= '9')) {
        err = std::string(name) + " must be " + what + " from " + std::to_string(low) + " to " +
              std::to_string(high) + ", not \"" + v + "\"";
        return false;
    }
    out = static_cast<int>(n);
    return true;
}

bool has_control(const std::string &s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// Reads the first line of path, without its line end, into out.
bool read_password(const char *path, std::string &out, std::string &err)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        err = std::string("Cannot read FORWARD_MQTT_PASSWORD_FILE ") + path + ": " + strerror(errno);
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    errno = 0;
    ssize_t len = getline(&line, &cap, f);
    int read_errno = errno;
    bool failed = len < 0 && ferror(f);
    fclose(f);
    if (failed) {
        free(line);
        err = std::string("Cannot read FORWARD_MQTT_PASSWORD_FILE ") + path + ": " + strerror(read_errno);
        return false;
    }
    out.assign(line != nullptr && len > 0 ? line : "", len > 0 ? static_cast<size_t>(len) : 0);
    if (line != nullptr) {
        explicit_bzero(line, cap);
        free(line);
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    if (!out.empty() && out.back() == '\r')
        out.pop_back();
    if (out.size() > kPasswordMax) {
        err = std::string("FORWARD_MQTT_PASSWORD_FILE ") + path + ": the password is longer than " +
              std::to_string(kPasswordMax) + " bytes";
        return false;
    }
    return true;
}

} // namespace

std::string folder_tag(const std::string &path)
{
    // FNV-1a, 32 bits: short enough for a client id, and two folders of one
    // host are told apart.
    uint32_t h = 2166136261u;
    for (unsigned char ch : path) {
        h ^= ch;
        h *= 16777619u;
    }
    char text[9];
    snprintf(text, sizeof text, "%08x", h);
    return text;
}

bool forward_settings_from_env(forward_settings &out, std::string &err, std::vector<std::string> &warnings)
{
    out = forward_settings{};
    if (const char *v = setting("FORWARD_MQTT_HOST"))
        out.host = v;
    if (!read_int("FORWARD_MQTT_PORT", 1, 65535, out.port, err, "a port number") ||
        !read_int("FORWARD_MAX_INFLIGHT", 1, kMaxInflightLimit, out.max_inflight, err, "a number"))
        return false;

    if (const char *v = setting("FORWARD_RETAIN_LAST")) {
        if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0) {
            err = std::string("FORWARD_RETAIN_LAST must be 0 or 1, not \"") + v + "\"";
            return false;
        }
        out.retain_last = v[0] == '1';
    }

    if (const char *v = setting("FORWARD_TOPIC_PREFIX"))
        out.topic_prefix = v;
    // The prefix must make a topic that can be published to: no wildcards,
    // valid UTF-8, no control characters.
    std::string sample = out.topic_prefix + "/0123456789ABCDEF/location";
    if (out.topic_prefix.size() > kTopicPrefixMax || has_control(out.topic_prefix) ||
        mosquitto_pub_topic_check2(sample.c_str(), sample.size()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(sample.c_str(), static_cast<int>(sample.size())) != MOSQ_ERR_SUCCESS) {
        err = "FORWARD_TOPIC_PREFIX must be a topic of at most " + std::to_string(kTopicPrefixMax) +
              " characters without '+', '#' or control characters";
        return false;
    }

    if (const char *v = setting("FORWARD_MQTT_CLIENT_ID")) {
        out.client_id = v;
    } else {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
            strcpy(host, "localhost");
        // Two gateways' forwarders on one host, or one per data folder, must
        // not take each other's session at the broker: the folder's tag
        // tells them apart.
        char cwd[4096];
        out.client_id = std::string("tracker_forward-") + host + "-" +
                        folder_tag(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".");
    }
    if (out.client_id.size() > kClientIdMax || has_control(out.client_id) ||
        mosquitto_validate_utf8(out.client_id.c_str(), static_cast<int>(out.client_id.size())) != MOSQ_ERR_SUCCESS) {
        err = "FORWARD_MQTT_CLIENT_ID must be UTF-8 text of at most " + std::to_string(kClientIdMax) +
              " characters without control characters";
        return false;
    }

    if (const char *v = setting("FORWARD_GATEWAY_NAME")) {
        out.gateway_name = v;
    } else {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
            strcpy(host, "localhost");
        out.gateway_name = host;
    }
    // The name is one level of a topic and a JSON string: letters, digits,
    // '.', '_' and '-' only.
    bool name_ok = !out.gateway_name.empty() && out.gateway_name.size() <= kGatewayNameMax;
    for (char c : out.gateway_name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-'))
            name_ok = false;
    if (!name_ok) {
        err = "FORWARD_GATEWAY_NAME must be 1 to " + std::to_string(kGatewayNameMax) +
              " letters, digits, '.', '_' or '-'";
        return false;
    }

    if (const char *v = setting("FORWARD_MQTT_USER"))
        out.user = v;
    if (has_control(out.user) ||
        mosquitto_validate_utf8(out.user.c_str(), static_cast<int>(out.user.size())) != MOSQ_ERR_SUCCESS) {
        err = "FORWARD_MQTT_USER must be UTF-8 text without control characters";
        return false;
    }
    if (const char *path = setting("FORWARD_MQTT_PASSWORD_FILE")) {
        // MQTT 3.1.1 carries a password only together with a user name.
        if (out.user.empty()) {
            err = "FORWARD_MQTT_PASSWORD_FILE is set but FORWARD_MQTT_USER is not";
            return false;
        }
        if (!read_password(path, out.password, err))
            return false;
        out.have_password = true;
    }
    if (getenv("FORWARD_MQTT_PASSWORD") != nullptr)
        warnings.push_back("FORWARD_MQTT_PASSWORD is ignored: the password is read only from the file named by "
                           "FORWARD_MQTT_PASSWORD_FILE");

    if (const char *v = setting("FORWARD_MQTT_CAFILE")) {
        out.cafile = v;
        if (access(v, R_OK) != 0) {
            err = std::string("Cannot read FORWARD_MQTT_CAFILE ") + v + ": " + strerror(errno);
            return false;
        }
    } else if (out.have_password) {
        warnings.push_back("FORWARD_MQTT_CAFILE is not set: the password goes to the broker unencrypted");
    }
    return true;
}
