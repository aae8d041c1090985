// SPDX-License-Identifier: Apache-2.0
// Starting, watching and ending a tracker_server process for a test or a
// benchmark.
#include "server_process.h"

#include "files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace tracker {

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kPortAttempts = 3;   // a parallel test may take a free port first
constexpr int kPollMs = 10;        // how often the waits look again
constexpr int kTermGraceMs = 3000; // after SIGTERM, before SIGKILL

using Clock = std::chrono::steady_clock;

void write_whole(const std::string &path, const std::string &content)
{
    if (!write_file(path, content))
        throw std::runtime_error("cannot write " + path);
}

size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + needle.size()))
        n++;
    return n;
}

bool is_set_by_us(const std::string &entry)
{
    static const char *const keys[] = {"TRACKER_PORT=", "TRACKER_SERVER_HOST=", "LD_PRELOAD=",
                                       "FAKE_CLOCK_OFFSET_FILE=", "ASAN_OPTIONS="};
    for (const char *key : keys)
        if (entry.rfind(key, 0) == 0)
            return true;
    return false;
}

// The address of the last listening socket the server sets up: the last
// entry of TRACKER_LISTEN (given in its usual form), or the default.
std::string last_listened(const ServerOptions &options)
{
    std::string listen = "0.0.0.0";
    for (const auto &[key, value] : options.env)
        if (key == "TRACKER_LISTEN" && !value.empty())
            listen = value;
    std::string last = listen.substr(listen.rfind(',') + 1);
    const size_t start = last.find_first_not_of(" \t"), end = last.find_last_not_of(" \t");
    return start == std::string::npos ? last : last.substr(start, end - start + 1);
}

} // namespace

bool wait_until(const std::function<bool()> &check, int timeout_ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (check())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket: " + std::string(strerror(errno)));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        close(fd);
        throw std::runtime_error("no free port: " + std::string(strerror(errno)));
    }
    close(fd);
    return ntohs(addr.sin_port);
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    if (parent <= 0)
        return found;
    // The kernel's list of the main thread's children, where it keeps one;
    // the server and its children are single-threaded.
    std::string list = "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    if (file_exists(list)) {
        std::istringstream in(read_file(list));
        long pid;
        while (in >> pid)
            found.push_back(static_cast<pid_t>(pid));
        return found;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (dirent *e = readdir(proc)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
        // "pid (name) state ppid ...": the name may hold blanks and parentheses.
        size_t close_paren = stat.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (sscanf(stat.c_str() + close_paren + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
    return found;
}

std::string scrub_peer_names(std::string text)
{
    const std::string from = "accepted from ";
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
        size_t name = at + from.size();
        size_t bracket = text.find_first_of("[\n", name);
        if (bracket != std::string::npos && text[bracket] == '[')
            text.replace(name, bracket - name, "<name>");
    }
    return text;
}

ServerProcess::ServerProcess(ServerOptions options) : keep_dir_(options.keep_dir)
{
    // Children that outlive a stopped server come to this process, which
    // reaps them, instead of lingering as zombies under init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tracker-it-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    root_ = templ;
    // Readable by the unprivileged user too: the clock file lies here.
    chmod(root_.c_str(), 0755);
    work_dir_ = root_ + "/work";
    stdout_path_ = root_ + "/stdout";
    stderr_path_ = root_ + "/stderr";
    clock_path_ = root_ + "/clock";
    try {
        if (mkdir(work_dir_.c_str(), 0755) != 0)
            throw std::runtime_error("mkdir: " + std::string(strerror(errno)));
        if (options.prepare_dir)
            options.prepare_dir(work_dir_);
        if (options.unwritable_dir)
            chmod(work_dir_.c_str(), 0555);
        if (options.other_user)
            chmod(work_dir_.c_str(), 0777);
        if (options.frozen_at)
            freeze_clock(*options.frozen_at);

        for (int attempt = 1;; attempt++) {
            port_ = options.port ? atoi(options.port->c_str()) : free_port();
            if (!launch(options))
                throw std::runtime_error("cannot start the server");
            if (!options.wait_listening)
                return;
            std::string line = "Listening on " + last_listened(options) + " port " + std::to_string(port_) + "\n";
            bool listening = wait_until(
                [&] { return stdout_text().find(line) != std::string::npos || wait_exit(0).has_value(); },
                kEventWaitMs);
            if (listening && stdout_text().find(line) != std::string::npos) {
                if (!options.prefix.empty()) {
                    std::vector<pid_t> kids = children_of(pid_);
                    if (kids.empty())
                        throw std::runtime_error("no server process under " + options.prefix.front());
                    server_pid_ = kids.front();
                }
                return;
            }
            bool port_taken = stderr_text().find("Failed to bind") != std::string::npos;
            if (options.port || !port_taken || attempt == kPortAttempts)
                throw std::runtime_error("server did not start listening; stdout:\n" + stdout_text() +
                                         "stderr:\n" + stderr_text());
            stop();
        }
    } catch (...) {
        stop();
        remove_dir();
        throw;
    }
}

ServerProcess::~ServerProcess()
{
    stop();
    remove_dir();
}

bool ServerProcess::launch(const ServerOptions &options)
{
    // Everything the child needs is made before the fork, so that between
    // fork and exec it only makes system calls.
    std::vector<std::string> env;
    std::string asan = "verify_asan_link_order=0";
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0 && entry.size() > strlen("ASAN_OPTIONS="))
            asan = entry.substr(strlen("ASAN_OPTIONS=")) + ":" + asan;
        if (!is_set_by_us(entry))
            env.push_back(entry);
    }
    env.push_back("TRACKER_PORT=" + (options.port ? *options.port : std::to_string(port_)));
    if (options.server_host)
        env.push_back("TRACKER_SERVER_HOST=" + *options.server_host);
    if (options.steered_clock) {
        env.push_back("LD_PRELOAD=" FAKE_CLOCK_LIB);
        env.push_back("FAKE_CLOCK_OFFSET_FILE=" + clock_path_);
        // The fake clock is loaded ahead of the sanitizer runtime on purpose.
        env.push_back("ASAN_OPTIONS=" + asan);
    }
    for (const auto &[key, value] : options.env)
        env.push_back(key + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = options.prefix;
    words.push_back(options.binary.empty() ? TRACKER_SERVER_PATH : options.binary);
    words.insert(words.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    bool drop = (options.unwritable_dir || options.other_user) && getuid() == 0;

    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int out = open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int err = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (in < 0 || out < 0 || err < 0) {
        for (int fd : {in, out, err})
            if (fd >= 0)
                close(fd);
        return false;
    }
    exit_status_.reset();
    pid_t pid = fork();
    if (pid == 0) {
        // Its own process group, so stop() reaches the connection children too.
        setpgid(0, 0);
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(126);
        // Only the three standard streams go along: the listening socket is
        // then descriptor 3 and each accepted socket descriptor 4.
        close_range(3, ~0U, 0);
        if (chdir(work_dir_.c_str()) != 0)
            _exit(126);
        if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(126);
        if (options.before_exec && !options.before_exec())
            _exit(126);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);  // also here, so the group exists before any kill
    close(in);
    close(out);
    close(err);
    if (pid < 0)
        return false;
    pid_ = server_pid_ = pid;
    return true;
}

std::string ServerProcess::stdout_text() const { return tracker::read_file(stdout_path_); }
std::string ServerProcess::stderr_text() const { return tracker::read_file(stderr_path_); }

bool ServerProcess::wait_for_stdout(const std::string &text, int timeout_ms, size_t count) const
{
    return wait_until([&] { return count_of(stdout_text(), text) >= count; }, timeout_ms);
}

bool ServerProcess::wait_for_stderr(const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return stderr_text().find(text) != std::string::npos; }, timeout_ms);
}

void ServerProcess::write_clock(const std::string &wall, const std::string &mono)
{
    // A rename, so the server never reads a half-written setting.
    std::string tmp = clock_path_ + ".new";
    write_whole(tmp, wall + " " + mono + "\n");
    mono_setting_ = mono;
    chmod(tmp.c_str(), 0644);
    if (rename(tmp.c_str(), clock_path_.c_str()) != 0)
        throw std::runtime_error("rename: " + std::string(strerror(errno)));
}

void ServerProcess::set_clock_offset(int64_t seconds)
{
    write_clock(std::to_string(seconds), std::to_string(seconds));
}

// A clock setting that holds the clock at t.
static std::string held_at(int64_t t)
{
    std::string setting(1, '=');
    return setting.append(std::to_string(t));
}

void ServerProcess::freeze_clock(int64_t t) { write_clock(held_at(t), held_at(t)); }

void ServerProcess::step_wall_clock(int64_t t) { write_clock(held_at(t), mono_setting_); }

bool ServerProcess::file_exists(const std::string &name) const { return tracker::file_exists(path(name)); }

std::string ServerProcess::read_file(const std::string &name) const { return tracker::read_file(path(name)); }

bool ServerProcess::wait_for_file(const std::string &name, const std::string &text, int timeout_ms) const
{
    return wait_until([&] { return read_file(name).find(text) != std::string::npos; }, timeout_ms);
}

void ServerProcess::place_file(const std::string &name, const std::string &content) const
{
    std::string tmp = root_ + "/place.tmp";
    write_whole(tmp, content);
    if (rename(tmp.c_str(), path(name).c_str()) != 0)
        throw std::runtime_error("rename into " + path(name) + ": " + strerror(errno));
}

void ServerProcess::set_mtime(const std::string &name, int64_t t) const
{
    if (!tracker::set_mtime(path(name), t))
        throw std::runtime_error("utimensat " + name + ": " + strerror(errno));
}

bool ServerProcess::wait_no_children(int timeout_ms) const
{
    return wait_until([&] { return children().empty(); }, timeout_ms);
}

bool ServerProcess::wait_for_child_waiting(int timeout_ms) const
{
    return wait_until(
        [&] {
            for (pid_t child : children()) {
                // The number of the system call it is blocked in; the loop's
                // wait is the only poll a child makes.
                std::string call = tracker::read_file("/proc/" + std::to_string(child) + "/syscall");
                if (atol(call.c_str()) == SYS_ppoll && call.find(' ') != std::string::npos)
                    return true;
            }
            return false;
        },
        timeout_ms);
}

std::optional<int> ServerProcess::wait_exit(int timeout_ms)
{
    if (exit_status_ || pid_ <= 0)
        return exit_status_;
    wait_until(
        [&] {
            int status = 0;
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_)
                exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exit_status_.has_value();
        },
        timeout_ms);
    return exit_status_;
}

void ServerProcess::stop()
{
    if (pid_ <= 0)
        return;
    if (!exit_status_) {
        kill(-pid_, SIGTERM);
        // Wait for the server to end without reaping it: while it is a zombie
        // its group id cannot be reused, so the SIGKILL below reaches only
        // what is left of its own group.
        wait_until(
            [&] {
                siginfo_t info{};
                return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == pid_;
            },
            kTermGraceMs);
    }
    kill(-pid_, SIGKILL);
    // Reaps the server and, as their subreaper, the connection children it
    // left behind, until none of the group is left.
    for (;;) {
        int status = 0;
        pid_t r = waitpid(-pid_, &status, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            break;
        if (r == pid_)
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_ = server_pid_ = -1;
}

void ServerProcess::remove_dir()
{
    if (root_.empty() || keep_dir_)
        return;
    chmod(work_dir_.c_str(), 0755);
    umount2(work_dir_.c_str(), MNT_DETACH);  // fails harmlessly where nothing is mounted
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    root_.clear();
}

} // namespace tracker
