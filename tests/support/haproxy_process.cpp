// SPDX-License-Identifier: Apache-2.0
// A real HAProxy started for one test on loopback, in front of the given
// backends, with its configuration and output in a temporary directory.
#include "haproxy_process.h"

#include "files.h"
#include "server_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tracker {

namespace {

// Runs a real haproxy as a child process in its own process group. The constructor finds the
// program, makes a temporary directory and calls launch() up to kPortAttempts times; each launch
// picks a port, writes the configuration, forks, and polls until the port listens, the child ends
// or the time is up. pid_ is positive only while there is a child to reap, and stop() relies on
// that. The destructor stops the process before it removes the directory.
constexpr int kPortAttempts = 3;      // a parallel test may take a free port first
constexpr int kStartMs = kEventWaitMs;  // until haproxy listens
constexpr int kTermGraceMs = 3000;    // after SIGTERM, before SIGKILL
constexpr int kPollMs = 10;

using Clock = std::chrono::steady_clock;

bool executable(const std::string &path) { return access(path.c_str(), X_OK) == 0; }

// True when something listens on 127.0.0.1:port, read from the kernel's
// table so that no connection has to be made (it would reach a backend).
bool listening_on(int port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[16];
    // The kernel prints the address as a hexadecimal word, low byte first on a little-endian
    // machine, and the port in plain hexadecimal: 8080 becomes "0100007F:1F90".
    snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // State 0A is LISTEN; a mere connection on the same local port has another state.
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

} // namespace

std::string haproxy_path()
{
    const char *path = getenv("PATH");
    // Without PATH the list starts with a colon, and the empty entry this makes is skipped below.
    std::string dirs = std::string(path != nullptr ? path : "") + ":/usr/sbin:/usr/local/sbin";
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');)
        if (!dir.empty() && executable(dir + "/haproxy"))
            return dir + "/haproxy";
    return "";
}

std::string haproxy_config(int port, const HaproxyOptions &options)
{
    std::ostringstream out;
    out << "global\n"
           "    maxconn "
        << options.maxconn
        << "\n"
           "\n"
           "defaults\n"
           "    mode tcp\n"
           "    timeout connect 5s\n"
           "    timeout client 15m\n"
           "    timeout server 15m\n"
           "    retries 3\n"
           "    option redispatch\n"
           "\n"
           "frontend trackers\n"
           "    bind 127.0.0.1:"
        << port
        << "\n"
           "    default_backend gateways\n"
           "\n"
           "backend gateways\n"
           "    balance source\n"
           "    hash-type consistent\n"
           "    default-server "
        << options.server_options << "\n";
    for (size_t i = 0; i < options.backends.size(); i++)
        out << "    server gw" << i + 1 << " 127.0.0.1:" << options.backends[i] << "\n";
    return out.str();
}

HaproxyProcess::HaproxyProcess(const HaproxyOptions &options)
{
    std::string program = haproxy_path();
    if (program.empty())
        throw std::runtime_error("haproxy is not installed");
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tracker-haproxy-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so templ holds the real path
    // afterwards.
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    dir_ = templ;
    for (int attempt = 0; attempt < kPortAttempts; attempt++)
        if (launch(program, options))
            return;
    // Each launch truncates the output file, so this is what the last attempt wrote.
    std::string text = output();
    stop();
    throw std::runtime_error("haproxy did not start:\n" + text);
}

HaproxyProcess::~HaproxyProcess()
{
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool HaproxyProcess::launch(const std::string &program, const HaproxyOptions &options)
{
    // The port is free only at this moment, since free_port() closes its socket again. A new one
    // is picked at each attempt and the configuration rewritten to match.
    port_ = free_port();
    config_ = haproxy_config(port_, options);
    std::string config_path = dir_ + "/haproxy.cfg";
    if (!write_file(config_path, config_))
        throw std::runtime_error("cannot write " + config_path);
    std::string output_path = dir_ + "/output";
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0)
        throw std::runtime_error("cannot open haproxy's output file");
    std::vector<std::string> args = {program, "-f", config_path, "-db"};
    std::vector<char *> argv;
    // argv points into the strings of args, which must therefore stay unchanged until the exec.
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        // Descriptors made by dup2 stay open across the exec, while the originals close by their
        // O_CLOEXEC flag.
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0)
            _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in);
    close(out);
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(strerror(errno)));
    // Set in the parent as well as in the child, so the group exists whichever runs first and
    // stop() can signal it.
    setpgid(pid, pid);
    pid_ = pid;

    auto end = Clock::now() + std::chrono::milliseconds(kStartMs);
    while (Clock::now() < end) {
        if (listening_on(port_))
            return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped already, so its id must not be signalled any more.
            pid_ = -1;  // ended: most likely its port was taken meanwhile
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    stop();
    return false;
}

std::string HaproxyProcess::output() const { return read_file(dir_ + "/output"); }

void HaproxyProcess::stop()
{
    // Makes a second call do nothing, as when the destructor follows an explicit stop().
    if (pid_ <= 0)
        return;
    // A negative id signals the whole process group.
    kill(-pid_, SIGTERM);
    auto end = Clock::now() + std::chrono::milliseconds(kTermGraceMs);
    int status = 0;
    // Zero means still running; any other result, the reaped child included, ends the wait.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= end) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    pid_ = -1;
}

} // namespace tracker
