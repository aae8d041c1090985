// SPDX-License-Identifier: Apache-2.0
// A tracker_server process for a test or a benchmark: its own temporary
// directory, its console in files, its clock steered or real, its group ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tracker {

// The bound of every wait for an event below: the wait ends as soon as the
// event comes, and on a machine whose cores are busy with other work (or in
// the sanitizer build) a fork, an exec or a file's line may take seconds.
constexpr int kEventWaitMs = 30000;

// Looks at check every few milliseconds until it holds (true) or timeout_ms
// passed (false).
bool wait_until(const std::function<bool()> &check, int timeout_ms = kEventWaitMs);

// A port that was free a moment ago on 127.0.0.1.
int free_port();

// Processes whose parent is pid, ended ones not yet reaped included.
std::vector<pid_t> children_of(pid_t pid);

// Console text with the peer's name in every accept line replaced by
// "<name>": the reverse name of 127.0.0.1 depends on the machine's hosts file.
std::string scrub_peer_names(std::string console);

struct ServerOptions {
    // TRACKER_PORT exactly as given; when unset, a free port is picked (and
    // another one tried if a parallel test took it first).
    std::optional<std::string> port;
    // TRACKER_SERVER_HOST; left out of the environment when unset.
    std::optional<std::string> server_host;
    // Further environment variables for the server.
    std::vector<std::pair<std::string, std::string>> env;
    // Starts the server in a directory it cannot write to. As root the server
    // then runs as the unprivileged user 65534, since root writes anywhere.
    bool unwritable_dir = false;
    // As root, runs the server as the unprivileged user 65534 in a directory
    // open to everyone, so the files a test places there belong to another
    // user, as operators' command files do in a packaged installation.
    bool other_user = false;
    // Waits for the "Listening on" line before the constructor returns.
    bool wait_listening = true;
    // Both clocks stand at this reading from the start, as freeze_clock
    // sets them.
    std::optional<int64_t> frozen_at;
    // The server binary; empty for the one built with the tests.
    std::string binary;
    // Words placed before the binary (a tracing tool, say); the server is
    // then that program's child.
    std::vector<std::string> prefix;
    // Arguments after the binary, for another of the project's programs
    // (tracker_sim, say) run the same way.
    std::vector<std::string> args;
    // Preloads the fake clock; benchmarks measure on the real one.
    bool steered_clock = true;
    // Leaves the temporary directory in place when the object goes.
    bool keep_dir = false;
    // Runs on the working directory before the server starts (a test mounts
    // a small file system there; it is unmounted when the object goes).
    std::function<void(const std::string &work_dir)> prepare_dir;
    // Runs in the started process just before the exec, after its working
    // directory and user are set (a test lowers a limit there, or moves it
    // into a namespace of its own). Only system calls belong here; false
    // ends the process with status 126.
    std::function<bool()> before_exec;

    // Chained setters: ServerOptions().with_server_host("gw").frozen(t).
    ServerOptions &with_port(std::string value) { port = std::move(value); return *this; }
    ServerOptions &with_server_host(std::string value) { server_host = std::move(value); return *this; }
    ServerOptions &with_env(std::string key, std::string value)
    {
        env.emplace_back(std::move(key), std::move(value));
        return *this;
    }
    ServerOptions &in_unwritable_dir() { unwritable_dir = true; return *this; }
    ServerOptions &as_other_user() { other_user = true; return *this; }
    ServerOptions &not_waiting() { wait_listening = false; return *this; }
    ServerOptions &frozen(int64_t t) { frozen_at = t; return *this; }
    ServerOptions &with_binary(std::string value) { binary = std::move(value); return *this; }
    ServerOptions &with_prefix(std::vector<std::string> words) { prefix = std::move(words); return *this; }
    ServerOptions &with_args(std::vector<std::string> words) { args = std::move(words); return *this; }
    ServerOptions &on_real_clock() { steered_clock = false; return *this; }
    ServerOptions &keeping_dir(bool keep = true) { keep_dir = keep; return *this; }
    ServerOptions &before_exec_run(std::function<bool()> step)
    {
        before_exec = std::move(step);
        return *this;
    }
    ServerOptions &preparing_dir(std::function<void(const std::string &)> prepare)
    {
        prepare_dir = std::move(prepare);
        return *this;
    }
};

class ServerProcess {
  public:
    explicit ServerProcess(ServerOptions options = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    int port() const { return port_; }
    // tracker_server itself.
    pid_t pid() const { return server_pid_; }
    // The process started: the prefix program when there is one, else the server.
    pid_t leader() const { return pid_; }
    // The server's working directory, where the device files lie.
    const std::string &dir() const { return work_dir_; }
    std::string path(const std::string &name) const { return work_dir_ + "/" + name; }
    // A path in the temporary directory beside the working directory, for
    // output that must not show up among the device files.
    std::string outside_path(const std::string &name) const { return root_ + "/" + name; }
    const std::string &stdout_path() const { return stdout_path_; }

    std::string stdout_text() const;
    std::string stderr_text() const;
    // Waits until standard output holds text at least count times.
    bool wait_for_stdout(const std::string &text, int timeout_ms = kEventWaitMs, size_t count = 1) const;
    bool wait_for_stderr(const std::string &text, int timeout_ms = kEventWaitMs) const;

    // Time passes for the server: both its clocks, the wall clock and the
    // monotonic one, run on at real speed shifted by seconds, or stand at t.
    // The monotonic clock then reads the same number as the wall clock.
    void set_clock_offset(int64_t seconds);
    void freeze_clock(int64_t t);
    // The server's wall clock alone is set to t and stands there, as an
    // administrator or a time daemon sets it; its monotonic clock stays.
    void step_wall_clock(int64_t t);

    bool file_exists(const std::string &name) const;
    std::string read_file(const std::string &name) const;
    // Waits until the device file holds text.
    bool wait_for_file(const std::string &name, const std::string &text, int timeout_ms = kEventWaitMs) const;
    // Puts a file into the working directory whole, in one rename, so the
    // server never sees it half written and nobody holds it open.
    void place_file(const std::string &name, const std::string &content) const;
    // Sets a file's modification time, in seconds since the epoch.
    void set_mtime(const std::string &name, int64_t t) const;

    // Processes whose parent is the server: one per connection being served.
    std::vector<pid_t> children() const { return children_of(server_pid_); }
    // Waits until the server has no child left (ended children are reaped).
    bool wait_no_children(int timeout_ms = kEventWaitMs) const;
    // Waits until a child blocks in its connection loop's wait, so it has
    // read the clock at the loop's start: only then may a test move the clock
    // of a connection that sends nothing.
    bool wait_for_child_waiting(int timeout_ms = kEventWaitMs) const;

    // Waits for the started process to end by itself: its exit status, or 128
    // plus the signal that ended it; nothing when it still runs after timeout_ms.
    std::optional<int> wait_exit(int timeout_ms = kEventWaitMs);
    // Ends the server and every process of its group.
    void stop();

  private:
    bool launch(const ServerOptions &options);
    void write_clock(const std::string &wall, const std::string &mono);
    void remove_dir();

    std::string root_;      // temporary directory holding everything below
    std::string work_dir_;  // the server's working directory
    std::string stdout_path_, stderr_path_, clock_path_;
    std::string mono_setting_ = "0";  // the monotonic clock's setting as last written
    int port_ = 0;
    pid_t pid_ = -1;         // the started process, leader of the group
    pid_t server_pid_ = -1;  // tracker_server
    bool keep_dir_ = false;
    std::optional<int> exit_status_;
};

} // namespace tracker
