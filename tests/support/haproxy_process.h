// SPDX-License-Identifier: Apache-2.0
// A real HAProxy started for one test: its configuration written to a
// temporary directory, a free loopback port in front of the given backends,
// and the process ended when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tracker {

// The haproxy program, looked for on PATH and in /usr/sbin; empty when it is
// not installed.
std::string haproxy_path();

struct HaproxyOptions {
    // Ports on 127.0.0.1, one server line each (gw1, gw2, ...).
    std::vector<int> backends;
    // The default-server line, which every server takes: the header version
    // and the health checks, which send a header of their own.
    std::string server_options = "send-proxy-v2 check check-send-proxy inter 1s fall 3 rise 2 "
                                 "on-marked-down shutdown-sessions";    // Connections HAProxy takes at once; a storm benchmark raises it.
    int maxconn = 4096;
};

// The configuration: one TCP frontend on 127.0.0.1:port spreading by source
// address over the backends; the one in docs/scaling.md but for addresses,
// ports and a quicker health check.
std::string haproxy_config(int port, const HaproxyOptions &options);

class HaproxyProcess {
  public:
    // Starts haproxy in the foreground (-db) and waits until it listens;
    // throws when it cannot be started.
    explicit HaproxyProcess(const HaproxyOptions &options);
    ~HaproxyProcess();
    HaproxyProcess(const HaproxyProcess &) = delete;
    HaproxyProcess &operator=(const HaproxyProcess &) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string &config() const { return config_; }
    // What haproxy wrote on standard output and standard error.
    std::string output() const;
    void stop();

  private:
    bool launch(const std::string &program, const HaproxyOptions &options);

    std::string dir_;  // temporary directory: configuration and output
    std::string config_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace tracker
