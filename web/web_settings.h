// SPDX-License-Identifier: Apache-2.0
// tracker_web's settings, read from the environment as the service's
// settings file gives them, and the checks made on them before it listens.
#pragma once

#include <cstdint>
#include <string>

struct web_settings {
    std::string listen_host = "127.0.0.1";  // an address, without brackets for IPv6
    int port = 8080;
    std::string data_dir = ".";
    std::string users_file;  // empty: no logins, loopback only, no commands
    std::string tile_url;    // empty: the plain background with a graticule
    std::string tile_origin; // scheme and host of tile_url, for the Content-Security-Policy
    std::string assets_dir;
    std::string leaflet_dir = "/usr/share/javascript/leaflet";
    int64_t silent_after = 900;  // an online device with no report for this long is shown silent
};

// WEB_LISTEN: ADDRESS:PORT, with an IPv6 address in brackets ([::1]:8080).
bool parse_listen(const std::string &text, std::string &host, int &port);

// True for 127.0.0.0/8, ::1, an IPv4-mapped loopback address and the name
// localhost: where only this machine can connect.
bool is_loopback(const std::string &host);

// The origin of a tile URL template such as
// https://{s}.tile.example.org/{z}/{x}/{y}.png, as a source the
// Content-Security-Policy can name (https://*.tile.example.org). False when
// the URL is not http or https with a plain host name.
bool tile_origin(const std::string &url, std::string &origin);

// Reads every WEB_ setting. On a bad value, false with the line to print.
bool load_settings(web_settings &s, std::string &error_line);
