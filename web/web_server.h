// SPDX-License-Identifier: Apache-2.0
// The HTTP side: the pages and their assets, the JSON API, the stream of
// live events, logins and the command POST, on cpp-httplib.
#pragma once

#include "web_data.h"
#include "web_events.h"
#include "web_settings.h"
#include "web_users.h"

#include <map>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

struct web_asset {
    std::string type;
    std::string body;
};

struct web_app {
    web_settings settings;
    std::vector<web_user> users;  // empty: no logins
    session_table sessions;
    login_throttle throttle;
    event_hub hub;
    fleet_cache fleet;  // what /api/devices sends, kept fresh by the folder's watch
    int dir_fd = -1;
    std::map<std::string, web_asset> assets;  // by the path they are served at
};

// The files the pages are made of, read once at the start: nothing a
// request names is ever opened. False with the line to print when one is
// missing.
bool load_assets(web_app &app, std::string &error_line);

// The Content-Security-Policy of every response: the page's own origin
// alone, and the tile host when tiles are set.
std::string content_security_policy(const web_settings &s);

void install_routes(httplib::Server &server, web_app &app);

// Decodes standard base64; false on anything else or past max bytes.
bool base64_decode(const std::string &in, std::string &out, size_t max);
