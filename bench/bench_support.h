// Shared pieces of the load benchmarks: starting tracker_server in a temporary
// directory of its own on a free loopback port, stopping it (its whole process
// group) and removing the directory, and reading what /proc says about the
// server's processes (CPU time, context switches, memory).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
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

// One tracker_server in a fresh temporary directory: the server works in
// <dir>/data, its console goes to <dir>/server.out and <dir>/server.err (kept
// out of data/, so console lines do not show up as events in the directory
// that logged-in children watch).
class Server {
  public:
    // prefix: words placed before the server binary (e.g. a tracing tool);
    // the server is then that program's child.
    Server(const std::string &binary, const std::vector<std::string> &prefix = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Starts the server and waits for its "Listening on" line. Returns false
    // (after printing why) when it could not be started.
    bool start();
    // Kills the whole process group and waits until none of it is left.
    void stop();
    // Sends sig to the process that was started (the prefix program when
    // there is one) and waits for it to end, up to timeout seconds.
    bool signal_and_wait(int sig, double timeout);

    // Empty while the started process runs; otherwise how it ended (killed
    // by which signal, or its exit status).
    std::string ended();

    int port() const { return port_; }
    pid_t pid() const { return server_pid_; }  // tracker_server itself
    const std::string &dir() const { return dir_; }
    std::string data_dir() const { return dir_ + "/data"; }
    // Connections the server has accepted so far, counted from its console
    // lines (read incrementally).
    size_t accepted_count();
    std::string console_tail(size_t max_bytes) const;
    // Leaves the temporary directory in place (for a look after the run).
    void keep_dir() { keep_dir_ = true; }

  private:
    void kill_group();

    std::string binary_;
    std::vector<std::string> prefix_;
    std::string dir_;
    pid_t started_pid_ = -1;  // process group leader
    pid_t server_pid_ = -1;
    int port_ = 0;
    bool keep_dir_ = false;
    bool reaped_ = false;
    int status_ = 0;
    // Incremental scan of server.out.
    long scanned_offset_ = 0;
    std::string partial_line_;
    size_t accepted_ = 0;
};

/* ---- trackers */

// Opens n connections to the server. The server listens with a backlog of 5
// and accepts one connection at a time (accept, name look-up, fork), so only
// `window` connections are let ahead of its console's "accepted" lines: none
// is dropped by a full queue and left to the slow SYN retry. When imei is
// given, each connection sends the login packet of imei(i) (serial 1) right
// after it is made. Returns false (after printing why) on failure.
bool connect_paced(Server &server, int n, int window, const std::function<std::string(int)> &imei,
                   std::vector<std::unique_ptr<tracker::Client>> &out);

// What the server sends after the login (serial 1) of a tracker that has no
// recent location file and no server host configured: the login reply, then
// the setup commands in their order.
std::string expected_login_answer();

// Reads the login answer of every client (up to timeout seconds) and returns
// how many were exactly expected_login_answer(). A description of the first
// difference goes to first_difference.
size_t read_login_answers(const std::vector<std::unique_ptr<tracker::Client>> &clients, double timeout,
                          std::string &first_difference);

/* ---- /proc readings */

struct ProcSample {
    uint64_t ticks = 0;         // utime + stime, clock ticks
    uint64_t run_ns = 0;        // time on a CPU from schedstat, nanoseconds (0 if unavailable)
    uint64_t voluntary = 0;     // voluntary context switches (wake-ups after a wait)
    uint64_t involuntary = 0;
};

std::vector<pid_t> children_of(pid_t pid);
bool read_proc_sample(pid_t pid, ProcSample &out);
// PSS and RSS in kB from smaps_rollup and status; false when unreadable.
bool read_pss_kb(pid_t pid, uint64_t &pss_kb);
bool read_rss_kb(pid_t pid, uint64_t &rss_kb);

// CPU of the server parent and all its children between two snapshots.
struct Snapshot {
    double at = 0;
    std::map<pid_t, ProcSample> procs;  // parent included
};
Snapshot take_snapshot(pid_t server_pid);

struct CpuDelta {
    double seconds_wall = 0;
    double cpu_seconds_ticks = 0;  // from utime+stime
    double cpu_seconds_sched = 0;  // from schedstat (more precise), 0 if unavailable
    double parent_cpu_seconds = 0;
    uint64_t voluntary = 0;         // parent included
    uint64_t parent_voluntary = 0;
    uint64_t involuntary = 0;
    size_t processes_both = 0;     // present in both snapshots
    size_t processes_gone = 0;     // in the first only (ended meanwhile: their CPU is lost)
    size_t processes_new = 0;      // in the second only (counted from zero)
    bool have_sched = false;
};
CpuDelta cpu_between(const Snapshot &a, const Snapshot &b, pid_t server_pid);

std::string read_file(const std::string &path);
long read_long_file(const std::string &path, long fallback);
bool write_long_file(const std::string &path, long value);

} // namespace bench
