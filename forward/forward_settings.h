// SPDX-License-Identifier: Apache-2.0
// The forwarder's settings, taken from the environment like the server's.
#pragma once

#include <string>
#include <vector>

constexpr int kDefaultMqttPort = 1883;
constexpr int kDefaultMaxInflight = 1000;
constexpr int kMaxInflightLimit = 65535;  // MQTT message ids are 16 bits
constexpr size_t kTopicPrefixMax = 200;
constexpr size_t kClientIdMax = 200;
constexpr size_t kPasswordMax = 65535;    // an MQTT string's limit
constexpr size_t kGatewayNameMax = 64;

struct forward_settings {
    std::string host = "localhost";
    int port = kDefaultMqttPort;
    std::string topic_prefix = "trackers";
    std::string client_id;   // tracker_forward-<host name>-<folder_tag of the working folder> unless set
    std::string user;        // empty: no user name is sent
    std::string password;    // from the first line of the password file
    bool have_password = false;
    std::string cafile;      // empty: no TLS
    int max_inflight = kDefaultMaxInflight;
    // Each device's latest location also goes, retained, to <prefix>/<IMEI>/last.
    bool retain_last = true;
    // The gateway's name in presence messages, acknowledgements and
    // <prefix>/gateway/<name>: the host name unless set.
    std::string gateway_name;
};

// Eight hexadecimal digits that stand for a folder's absolute path.
std::string folder_tag(const std::string &path);

// Reads the FORWARD_* variables. Returns false with the reason in err (one line,
// no line end) when a value is unusable or the password file cannot be read;
// warnings gets lines for settings that are used but worth a word.
bool forward_settings_from_env(forward_settings &out, std::string &err, std::vector<std::string> &warnings);
