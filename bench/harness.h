// SPDX-License-Identifier: Apache-2.0
// The load benchmarks' harness: flags, stop requests, timing, the server
// started from the test kit, and trackers connected at the server's pace.
#pragma once

#include "server_process.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tracker {
class Client;
}

namespace bench {

// Set by SIGINT/SIGTERM; every wait of the benchmarks gives up when it is set.
bool stop_requested();
void install_stop_handlers();

double now_seconds();  // monotonic clock
// Sleeps for up to seconds, returning early (false) when a stop was requested.
bool sleep_for(double seconds);

// Raises the soft open-file limit to at least want (up to the hard limit).
// Returns the soft limit in force afterwards.
uint64_t raise_nofile_limit(uint64_t want);

// Command-line flags of the form --name=value or --name value, and bare --name.
class Flags {
  public:
    Flags(int argc, char **argv);
    bool has(const std::string &name) const;
    long get_long(const std::string &name, long fallback) const;
    double get_double(const std::string &name, double fallback) const;
    std::string get_string(const std::string &name, const std::string &fallback) const;
    // Names given that are not in known; empty when all are known.
    std::vector<std::string> unknown(const std::vector<std::string> &known) const;

  private:
    std::map<std::string, std::string> values_;
};

// Checks the flags against known (and --help): -1 when the run goes on; else
// the exit status after the usage, 0 for --help and 2 for unknown flags.
int check_flags(const Flags &flags, const std::vector<std::string> &known, void (*usage)());

/* ---- server */

// tracker_server (binary, after the prefix words) on the real clock, in a
// temporary directory of its own; null after printing why it did not start.
// env: further environment variables for the server.
std::unique_ptr<tracker::ServerProcess> start_server(const std::string &binary,
                                                     const std::vector<std::string> &prefix, bool keep_dir,
                                                     const std::vector<std::pair<std::string, std::string>> &env = {});
// Empty while the started process runs; otherwise how it ended (killed by
// which signal, or its exit status).
std::string how_it_ended(tracker::ServerProcess &server);
// True when the program is installed.
bool have_program(const char *name);
// Waits up to `seconds` until the server has no connection child left (their
// connections closed, the children end by themselves).
void wait_children_gone(const tracker::ServerProcess &server, double seconds);
// Ends a server started under a tracer (the prefix program) so that the
// tracer writes out what it holds before it ends.
void stop_traced(tracker::ServerProcess &server);

// Connections the server has accepted, counted from its console lines, read
// on from where the last count stopped.
class AcceptCounter {
  public:
    explicit AcceptCounter(const tracker::ServerProcess &server) : path_(server.stdout_path()) {}
    size_t count();

  private:
    std::string path_;
    long scanned_offset_ = 0;
    std::string partial_line_;
    size_t accepted_ = 0;
};

/* ---- trackers */

// Opens n connections to the server. The server accepts one connection at a
// time (accept, name look-up, fork), so only `window` connections are let
// ahead of its console's "accepted" lines: none is dropped by a full queue
// and left to the slow SYN retry, whatever the server's backlog (an older
// server listened with a backlog of 5). When imei is
// given, each connection sends the login packet of imei(i) (serial 1) right
// after it is made. Returns false (after printing why) on failure.
bool connect_paced(const tracker::ServerProcess &server, AcceptCounter &accepted, int n, int window,
                   const std::function<std::string(int)> &imei, std::vector<std::unique_ptr<tracker::Client>> &out);

// Starts a non-blocking connection to 127.0.0.1:port, from the loopback
// address source when one is given: the descriptor, whose connection may
// still be under way, or -1 with errno set.
int connect_nonblocking(int port, const char *source = nullptr);

// Reads the login answer of every client (up to timeout seconds) and returns
// how many were exactly the login reply and the setup commands of a server
// without a host setting. A description of the first difference goes to
// first_difference.
size_t read_login_answers(const std::vector<std::unique_ptr<tracker::Client>> &clients, double timeout,
                          std::string &first_difference);

// The IMEI of tracker i: the two digits of lead, then i in 14 digits.
std::string numbered_imei(const char *lead, int i);

} // namespace bench
