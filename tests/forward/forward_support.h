// SPDX-License-Identifier: Apache-2.0
// What the forwarder's integration tests and its benchmark start: a temporary
// folder, a mosquitto broker on a free loopback port, a subscriber holding a
// persistent session, and tracker_forward itself, each ended when it goes.
#pragma once

#include "files.h"
#include "server_process.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace fwtest {

using Env = std::vector<std::pair<std::string, std::string>>;

using tracker::free_port;
using tracker::read_file;

// Replaces the file's content; throws when it cannot.
void write_file(const std::string &path, const std::string &content);
void append_file(const std::string &path, const std::string &content);

// A fresh temporary folder, removed with everything in it when the object goes.
class TempDir {
  public:
    explicit TempDir(const char *tag);
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A program started with its console in two files. It runs in its own
// process group; stop() ends that group.
class Child {
  public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // argv[0] is the program's path. env is added to this process's own.
    void start(const std::vector<std::string> &argv, const Env &env, const std::string &cwd,
               const std::string &out_path, const std::string &err_path);
    bool running();
    pid_t pid() const { return pid_; }
    // Waits for it to end: its exit status, or 128 plus the signal.
    std::optional<int> wait_exit(int timeout_ms);
    void signal(int sig);
    // SIGTERM, a grace of a few seconds, then SIGKILL; reaps it.
    void stop();

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// A mosquitto broker on 127.0.0.1 with its configuration, persistence and log in dir.
class Broker {
  public:
    // extra: further configuration lines for the listener (TLS, passwords).
    Broker(const std::string &dir, const std::string &extra = "");
    // Starts it and waits until it accepts connections; picks a free port at
    // the first start and keeps it for restarts.
    void start();
    // Ends it with SIGTERM, which saves its persistent store, and waits.
    void stop();
    int port() const { return port_; }
    pid_t pid() const { return process_.pid(); }
    std::string log() const;

  private:
    std::string dir_, extra_;
    int port_ = 0;
    Child process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;  // a retained message, as a new subscription receives it
};

struct SubscriberOptions {
    std::string client_id = "forward-test-subscriber";
    bool persistent = true;   // keeps its session, so nothing is lost while it is away
    int qos = 1;
    std::string cafile, user, password;
    // Only the reports' topics (location, event, last, response) are kept:
    // the gateway's and the devices' presence, commands and their
    // acknowledgements, which share the prefix, are left out.
    bool reports_only = true;
};

// A libmosquitto client on its own thread, subscribed to topic, reconnecting
// by itself, collecting every message it receives.
class Subscriber {
  public:
    Subscriber(int port, const std::string &topic, SubscriberOptions options = {});
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    // Waits until the broker has confirmed the subscription.
    bool wait_subscribed(int timeout_ms = tracker::kEventWaitMs);
    std::vector<Message> messages();
    size_t count();
    // Waits until at least n messages have arrived.
    bool wait_count(size_t n, int timeout_ms);

  private:
    static void on_connect(mosquitto *m, void *obj, int rc);
    static void on_subscribe(mosquitto *m, void *obj, int mid, int qos_count, const int *granted);
    static void on_message(mosquitto *m, void *obj, const mosquitto_message *msg);

    mosquitto *mosq_ = nullptr;
    std::string topic_;
    int qos_ = 1;
    bool reports_only_ = true;
    std::mutex mutex_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

// tracker_forward started in a data folder, with its console in files beside it.
class Forwarder {
  public:
    Forwarder(const std::string &data_dir, const std::string &console_dir, int port, Env env = {});
    void start();
    Child &process() { return process_; }
    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }
    bool wait_out(const std::string &text, int timeout_ms = tracker::kEventWaitMs) const;
    bool wait_err(const std::string &text, int timeout_ms = tracker::kEventWaitMs) const;

  private:
    std::string data_dir_, out_path_, err_path_;
    Env env_;
    Child process_;
};

// A location line with its own time stamp: base plus i seconds, raw fields
// from i, so every line of a test is distinct.
std::string location_line(int64_t i);
// The "line" field of a message's JSON, or empty.
std::string line_of(const std::string &payload);

// Repeats check every few milliseconds until it holds or timeout_ms passed.
bool wait_until(const std::function<bool()> &check, int timeout_ms);

} // namespace fwtest
