// SPDX-License-Identifier: Apache-2.0
// Temporary folders, child processes, the broker, the subscriber and the
// forwarder process for the forwarder's tests and benchmark.
#include "forward_support.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs the real mosquitto broker and the real forwarder as child processes and watches the traffic
// with a subscriber. Child does the forking, reaping and stopping for both Broker and Forwarder,
// and whatever has to be waited for goes through wait_until, which polls until a deadline.
// Subscriber receives on libmosquitto's own thread, so its message list and subscribed flag are
// shared under a mutex. A broker must be started before a Subscriber is built, because the
// constructor connects at once. Setup failures are thrown as runtime_error.
extern char **environ;

namespace fwtest {

namespace {

constexpr int kPollMs = 10;
// Used twice by Child::stop, after SIGTERM and again after SIGKILL, so a stop can take about ten
// seconds at worst.
constexpr int kTermGraceMs = 5000;
// Applies to one attempt; Broker::start may make three.
constexpr int kBrokerStartMs = tracker::kEventWaitMs;
constexpr int64_t kLineBase = 1714979289;  // 2024-05-06T07:08:09Z

// Connects over loopback and closes straight away without sending anything. Success only shows
// that some process listens on the port, so Broker::start also checks its own child.
bool port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

} // namespace

// The check comes before the clock, so a timeout of 0 still means exactly one check;
// Child::running depends on that. The steady clock keeps a change of system time from stretching
// or cutting the wait.
bool wait_until(const std::function<bool()> &check, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (check())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

// Turns the false result of the tracker function into an exception, so callers need not test it.
void write_file(const std::string &path, const std::string &content)
{
    if (!tracker::write_file(path, content))
        throw std::runtime_error("cannot write " + path);
}

void append_file(const std::string &path, const std::string &content)
{
    // One write on an O_APPEND descriptor, as the server appends its lines.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A short write counts as a failure too, since a reader would otherwise find half a line.
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()))
        throw std::runtime_error("cannot append to " + path);
    close(fd);
}

/* ---- temporary folder */

TempDir::TempDir(const char *tag)
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the folder would be created in the
    // root directory.
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + tag + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path_ = templ;
}

TempDir::~TempDir()
{
    // The error_code overload reports failure without throwing, which matters in a destructor: an
    // exception leaving it would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

/* ---- child process */

void Child::start(const std::vector<std::string> &argv, const Env &env, const std::string &cwd,
                  const std::string &out_path, const std::string &err_path)
{
    // Everything the child needs is made before the fork.
    std::vector<std::string> entries;
    // Copies the inherited environment except for variables the caller sets. Matching on key plus
    // "=" keeps similar names apart: FORWARD_MQTT_PASSWORD does not drop
    // FORWARD_MQTT_PASSWORD_FILE.
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto &[key, value] : env)
            replaced = replaced || entry.rfind(key + "=", 0) == 0;
        if (!replaced)
            entries.push_back(entry);
    }
    for (const auto &[key, value] : env)
        entries.push_back(key + "=" + value);
    std::vector<char *> envp, args;
    // Pointers are taken only once the vector of strings is complete. Adding an entry later could
    // move the strings and leave envp pointing at freed memory.
    for (std::string &e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // execve takes non-const char pointers, so they are taken from a copy and not from the
    // caller's const strings.
    std::vector<std::string> argv_copy = argv;
    for (std::string &a : argv_copy)
        args.push_back(a.data());
    args.push_back(nullptr);

    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Append without truncation keeps the output of an earlier run when the same paths are used
    // for a restart.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0)
        throw std::runtime_error("cannot open the console files for " + argv[0]);
    // Forgets the previous run; wait_exit would otherwise return the old status at once and the
    // new child would never look alive.
    status_.reset();
    pid_t pid = fork();
    if (pid == 0) {
        // Makes the child leader of its own process group, so that stop can reach its descendants
        // as well. The parent makes the same call below, because either side may run first after
        // the fork.
        setpgid(0, 0);
        // The descriptors made by dup2 do not inherit close-on-exec, so 0, 1 and 2 survive execve
        // while the originals close. Exit code 126 marks a failure in this preparation.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(cwd.c_str()) != 0)
            _exit(126);
        // No search through PATH takes place, and a relative program path is resolved after the
        // chdir, against cwd.
        execve(args[0], args.data(), envp.data());
        // Reached only if execve failed; wait_exit then yields 127. _exit skips the exit handlers
        // and stdio buffers copied from the parent, which exit would run and flush a second time.
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
    close(in);
    close(out);
    close(err);
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(strerror(errno)));
    pid_ = pid;
}

// Returns the exit status, or nothing if the child is still running at the deadline or was never
// started. A child can be reaped only once, so the status is stored and later calls return it.
// Death by a signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
std::optional<int> Child::wait_exit(int timeout_ms)
{
    if (status_ || pid_ <= 0)
        return status_;
    wait_until(
        [&] {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child runs, so the status is stored only
            // when the pid itself comes back.
            if (waitpid(pid_, &status, WNOHANG) == pid_)
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_.has_value();
        },
        timeout_ms);
    return status_;
}

// A wait of 0 ms polls once, and it also reaps a child that has just ended.
bool Child::running() { return pid_ > 0 && !wait_exit(0).has_value(); }

void Child::signal(int sig)
{
    // Once the child is reaped its pid may belong to another process, so no signal is sent after a
    // status is known.
    if (pid_ > 0 && !status_)
        kill(pid_, sig);
}

// Asks with SIGTERM first, so the process can finish in order, and uses SIGKILL if it has not
// ended within the grace time. Calling it again does nothing, and the stored status stays
// available through wait_exit.
void Child::stop()
{
    if (pid_ <= 0)
        return;
    if (!wait_exit(0)) {
        // A negative pid addresses the whole process group set up in start.
        kill(-pid_, SIGTERM);
        if (!wait_exit(kTermGraceMs)) {
            kill(-pid_, SIGKILL);
            wait_exit(kTermGraceMs);
        }
    }
    pid_ = -1;
}

/* ---- broker */

Broker::Broker(const std::string &dir, const std::string &extra) : dir_(dir), extra_(extra)
{
    std::filesystem::create_directories(dir_);
}

// Chooses a free port on the first start and keeps it for later ones, so clients can reconnect to
// the same address after a restart. A first start that fails is tried again on a new port, three
// attempts in total; a restart gets a single attempt.
void Broker::start()
{
    for (int attempt = 0; attempt < 3; attempt++) {
        bool first = port_ == 0;
        if (first)
            port_ = free_port();
        // Run as root (CI does), it would otherwise switch to the user
        // "mosquitto" and lose its way into this folder.
        std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                           (extra_.empty() ? "allow_anonymous true\n" : extra_) +
                           "persistence true\npersistence_location " + dir_ +
                           "/\nautosave_interval 1\nmax_queued_messages 0\nmax_inflight_messages 0\n" +
                           "log_dest file " + dir_ + "/broker.log\n" + (getuid() == 0 ? "user root\n" : "");
        // Written anew for each attempt because the port in it may have changed.
        write_file(dir_ + "/mosquitto.conf", conf);
        process_.start({MOSQUITTO_PATH, "-c", dir_ + "/mosquitto.conf"}, {}, dir_, dir_ + "/broker.out",
                       dir_ + "/broker.err");
        // The wait ends when the port answers or the child dies. The second test of running() is
        // needed because another process may be answering on that port while this broker failed to
        // bind it.
        if (wait_until([&] { return port_accepts(port_) || !process_.running(); }, kBrokerStartMs) &&
            process_.running())
            return;
        process_.stop();
        // Another test may have taken the port; only a first start may move.
        if (!first)
            break;
        // Zero means no port is chosen, so the next round asks for another.
        port_ = 0;
    }
    // The log goes into the message because the folder holding it may be gone by the time somebody
    // reads the failure.
    throw std::runtime_error("mosquitto did not start; its log:\n" + log() + read_file(dir_ + "/broker.err"));
}

void Broker::stop() { process_.stop(); }

std::string Broker::log() const { return read_file(dir_ + "/broker.log"); }

/* ---- subscriber */

Subscriber::Subscriber(int port, const std::string &topic, SubscriberOptions options)
    : topic_(topic), qos_(options.qos), reports_only_(options.reports_only)
{
    mosquitto_lib_init();
    // The second argument is the clean-session flag, hence the negation: a persistent subscriber
    // keeps its session at the broker while it is away. The last argument comes back to the
    // callbacks as obj.
    mosq_ = mosquitto_new(options.client_id.c_str(), !options.persistent, this);
    if (mosq_ == nullptr)
        throw std::runtime_error("mosquitto_new failed");
    // Callbacks are set before the connection is made and the thread started, so the first connect
    // event is not missed.
    mosquitto_connect_callback_set(mosq_, on_connect);
    mosquitto_subscribe_callback_set(mosq_, on_subscribe);
    mosquitto_message_callback_set(mosq_, on_message);
    // A fixed delay of one second without backoff lets the subscriber return soon after a broker
    // restart.
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    if (!options.cafile.empty())
        mosquitto_tls_set(mosq_, options.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (!options.user.empty())
        mosquitto_username_pw_set(mosq_, options.user.c_str(), options.password.c_str());
    // libmosquitto compares the host name with the server certificate by default, so with TLS the
    // connection is made by name.
    const char *host = options.cafile.empty() ? "127.0.0.1" : "localhost";
    // From loop_start on, the callbacks run on the library's thread, concurrently with the test.
    if (mosquitto_connect(mosq_, host, port, 60) != MOSQ_ERR_SUCCESS || mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS)
        throw std::runtime_error("subscriber cannot connect to port " + std::to_string(port));
}

Subscriber::~Subscriber()
{
    mosquitto_disconnect(mosq_);
    // Waits for the network thread to end. The handle can be destroyed only after that, since the
    // thread still uses it and this object.
    mosquitto_loop_stop(mosq_, true);
    mosquitto_destroy(mosq_);
}

// Subscribing here rather than in the constructor repeats the subscription after each reconnect,
// which a clean session needs because the broker has forgotten it. An rc other than 0 means the
// broker refused the connection.
void Subscriber::on_connect(mosquitto *m, void *obj, int rc)
{
    Subscriber *self = static_cast<Subscriber *>(obj);
    if (rc == 0)
        mosquitto_subscribe(m, nullptr, self->topic_.c_str(), self->qos_);
}

// Runs when the broker confirms the subscription. The flag is not reset on a disconnect, so
// wait_subscribed tells about the first confirmation only.
void Subscriber::on_subscribe(mosquitto *, void *obj, int, int, const int *)
{
    Subscriber *self = static_cast<Subscriber *>(obj);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->subscribed_ = true;
}

// Stores a copy of the message, since the library frees its own after the callback returns. With
// reports_only, gateway, presence and command topics are dropped first, so they do not count in
// wait_count.
void Subscriber::on_message(mosquitto *, void *obj, const mosquitto_message *msg)
{
    Subscriber *self = static_cast<Subscriber *>(obj);
    if (self->reports_only_) {
        std::string topic = msg->topic;
        auto ends = [&](const std::string &tail) {
            return topic.size() >= tail.size() && topic.compare(topic.size() - tail.size(), tail.size(), tail) == 0;
        };
        // "/command/ack" needs its own test: a topic such as "a/command/ack" does not end in
        // "/command".
        if (topic.find("/gateway/") != std::string::npos || ends("/presence") || ends("/command") ||
            ends("/command/ack"))
            return;
    }
    std::lock_guard<std::mutex> lock(self->mutex_);
    // The payload carries a length and no terminating zero, so the string is built from both.
    self->messages_.push_back(Message{
        msg->topic, std::string(static_cast<const char *>(msg->payload), static_cast<size_t>(msg->payloadlen)),
        msg->retain});
}

// Call this before publishing: a message sent before the subscription exists does not reach a new
// session, unless it is retained.
bool Subscriber::wait_subscribed(int timeout_ms)
{
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(mutex_);
            return subscribed_;
        },
        timeout_ms);
}

// Returns a copy taken under the lock, so the caller can walk through it while more messages
// arrive.
std::vector<Message> Subscriber::messages()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

size_t Subscriber::count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_.size();
}

// Succeeds with n or more messages. A test for an exact number has to look at count() again
// afterwards.
bool Subscriber::wait_count(size_t n, int timeout_ms)
{
    return wait_until([&] { return count() >= n; }, timeout_ms);
}

/* ---- forwarder */

Forwarder::Forwarder(const std::string &data_dir, const std::string &console_dir, int port, Env env)
    : data_dir_(data_dir), out_path_(console_dir + "/forward.out"), err_path_(console_dir + "/forward.err")
{
    env_ = {{"FORWARD_MQTT_HOST", "127.0.0.1"},
            {"FORWARD_MQTT_PORT", std::to_string(port)},
            {"FORWARD_MQTT_CLIENT_ID", "tracker_forward-test"},
            // The tests count what arrives on the location and event topics
            // under <prefix>/#; those of the retained last position set it.
            {"FORWARD_RETAIN_LAST", "0"}};
    // An entry from the caller replaces the default of the same name, and other names are added.
    // Appending alone would put a name into the child's environment twice, and which one counts
    // would depend on the reader.
    for (auto &e : env) {
        bool replaced = false;
        for (auto &mine : env_)
            if (mine.first == e.first) {
                mine.second = e.second;
                replaced = true;
            }
        if (!replaced)
            env_.push_back(e);
    }
}

// The data folder is passed as the working directory, not as an argument. After a stop this can be
// called again with the same settings and console files.
void Forwarder::start() { process_.start({TRACKER_FORWARD_PATH}, env_, data_dir_, out_path_, err_path_); }

bool Forwarder::wait_out(const std::string &text, int timeout_ms) const
{
    // out() is called afresh on each poll, so text that arrives during the wait is found.
    return wait_until([&] { return out().find(text) != std::string::npos; }, timeout_ms);
}

bool Forwarder::wait_err(const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return err().find(text) != std::string::npos; }, timeout_ms);
}

/* ---- lines */

std::string location_line(int64_t i)
{
    time_t t = static_cast<time_t>(kLineBase + i);
    // gmtime_r gives UTC whatever the local time zone, which the trailing Z requires, and fills a
    // local struct instead of a shared static one.
    struct tm tm;
    gmtime_r(&t, &tm);
    char line[128];
    snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02dZ,44.444443,55.555557,%d,%d,21,76\n",
             tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             static_cast<int>(i % 256), static_cast<int>((i / 256) % 256));
    return line;
}

// Cuts the "line" value out of a JSON payload by plain search: {"line":"a,b"} gives a,b. The value
// ends at the next quote and escapes are not decoded, so it suits lines without quotes or
// backslashes. A missing key or closing quote gives an empty string.
std::string line_of(const std::string &payload)
{
    static const std::string key = "\"line\":\"";
    size_t at = payload.find(key);
    if (at == std::string::npos)
        return "";
    at += key.size();
    size_t end = payload.find('"', at);
    return end == std::string::npos ? "" : payload.substr(at, end - at);
}

} // namespace fwtest
