// SPDX-License-Identifier: Apache-2.0
// The kit of tracker_web's tests: the program started on a data folder,
// a users file, and HTTP requests to it.
#pragma once

#include "server_process.h"

#include <memory>
#include <string>
#include <vector>

namespace webtest {

// tracker_web run through the server kit on a free loopback port.
class WebProcess {
public:
    // env: further settings; wait: for the "serving" line.
    WebProcess(const std::string &data_dir, std::vector<std::pair<std::string, std::string>> env, bool wait = true);
    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    tracker::ServerProcess &process() { return *process_; }

private:
    int port_;
    std::unique_ptr<tracker::ServerProcess> process_;
};

// A users file holding name:hash lines for the pairs given, made as mkpasswd
// makes them; its path.
std::string users_file(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &users);

// A location line for the device's file at time t.
std::string fix_line(int64_t t, double lat, double lon);

} // namespace webtest
