/*
 * Helpers for load benchmarks: they run a server in a temporary directory, open tracker
 * connections to it, check its login answers and measure its processes through /proc.
 * Server::start forks the server into its own process group and learns from its redirected console
 * when it is listening; connect_paced then watches the same console through accepted_count to pace
 * new connections. Two snapshots from take_snapshot, one before and one after the load, feed
 * cpu_between. The signal handlers only set a flag, which the sleeps and the longer loops poll,
 * while the shutdown code deliberately ignores it so that cleanup still runs after a stop request.
 */
#include "bench_support.h"

#include "tracker_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace bench {

// Written from a signal handler, so it needs a type whose assignment cannot be interrupted
// halfway, and volatile makes polling loops read it again each time.
static volatile sig_atomic_t g_stop = 0;

static void on_stop_signal(int) { g_stop = 1; }

bool stop_requested() { return g_stop != 0; }

void install_stop_handlers()
{
    // The zeroed sa_flags leave out SA_RESTART, so a signal makes a blocked nanosleep or poll
    // return early and the caller gets to check the flag sooner.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
}

double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool sleep_for(double seconds)
{
    // The end is fixed once on the monotonic clock and the remainder is computed again for each
    // slice, so an interrupted or late nanosleep neither shortens nor lengthens the total. The
    // stop flag is tested first, so a call after a stop request returns false without sleeping.
    double end = now_seconds() + seconds;
    for (;;) {
        if (stop_requested())
            return false;
        double left = end - now_seconds();
        if (left <= 0)
            return true;
        // Short slices, so a stop request is noticed quickly.
        double slice = left < 0.05 ? left : 0.05;
        struct timespec ts;
        ts.tv_sec = static_cast<time_t>(slice);
        ts.tv_nsec = static_cast<long>((slice - static_cast<double>(ts.tv_sec)) * 1e9);
        nanosleep(&ts, nullptr);
    }
}

uint64_t raise_nofile_limit(uint64_t want)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    // Only ever raises the limit. With a soft limit of 1024, a hard limit of 4096 and want 10000,
    // it asks for 4096. The second getrlimit reports what is really in force, so a failed
    // setrlimit shows as the old value; callers must compare the result with want.
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want < rl.rlim_max ? want : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur;
}

/* ---- flags */

Flags::Flags(int argc, char **argv)
{
    // Later duplicates overwrite earlier ones. "--window 5" and "--window=5" both store window ->
    // 5, and "--n -5" stores -5 because only a leading "--" marks a new flag. A bare flag takes a
    // following plain word as its value, so "--keep-dir x" stores keep-dir -> x.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            // The "?" keeps stray words apart from flag names, so that unknown() can report them
            // as they were typed.
            values_["?" + a] = "";
            continue;
        }
        a = a.substr(2);
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            values_[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
            values_[a] = argv[++i];
        } else {
            values_[a] = "";
        }
    }
}

bool Flags::has(const std::string &name) const { return values_.count(name) != 0; }

long Flags::get_long(const std::string &name, long fallback) const
{
    auto it = values_.find(name);
    // A flag given without a value counts as absent here, though has() still reports it. Text that
    // is not a number yields 0, not the fallback.
    if (it == values_.end() || it->second.empty())
        return fallback;
    return std::strtol(it->second.c_str(), nullptr, 10);
}

double Flags::get_double(const std::string &name, double fallback) const
{
    auto it = values_.find(name);
    if (it == values_.end() || it->second.empty())
        return fallback;
    return std::strtod(it->second.c_str(), nullptr);
}

std::string Flags::get_string(const std::string &name, const std::string &fallback) const
{
    auto it = values_.find(name);
    // Unlike the numeric getters, a flag given without a value returns the empty string, not the
    // fallback.
    return it == values_.end() ? fallback : it->second;
}

std::vector<std::string> Flags::unknown(const std::vector<std::string> &known) const
{
    std::vector<std::string> out;
    for (const auto &kv : values_) {
        bool found = false;
        for (const auto &k : known)
            found = found || k == kv.first;
        if (!found)
            out.push_back(kv.first[0] == '?' ? kv.first.substr(1) : "--" + kv.first);
    }
    return out;
}

/* ---- files */

std::string read_file(const std::string &path)
{
    // Copies the stream until end of file instead of asking for the size first, which matters for
    // /proc files, whose reported size is 0. A file that cannot be opened and an empty one both
    // give an empty string, so callers cannot tell them apart.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

long read_long_file(const std::string &path, long fallback)
{
    std::string s = read_file(path);
    if (s.empty())
        return fallback;
    return std::strtol(s.c_str(), nullptr, 10);
}

bool write_long_file(const std::string &path, long value)
{
    // Without O_CREAT the file must already exist; a missing one is reported as false. The value
    // goes out in a single write, and a short write counts as failure.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string s = std::to_string(value) + "\n";
    bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    close(fd);
    return ok;
}

/* ---- server process */

// A port that was free a moment ago. The server binds with SO_REUSEADDR; a
// lost race shows as its bind failure line and the start is retried.
static int pick_free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname then reads back. Closing the
    // socket releases the port for the server; 0 is returned if any step fails.
    addr.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof addr;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

Server::Server(const std::string &binary, const std::vector<std::string> &prefix) : binary_(binary), prefix_(prefix)
{
    // Orphaned children of the server (after it is killed) come back to this
    // process, which reaps them: no zombie outlives the benchmark.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Server::~Server() { stop(); }

bool Server::start()
{
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/tracker-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated copy of the
    // template.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        fprintf(stderr, "cannot create a temporary directory: %s\n", strerror(errno));
        return false;
    }
    dir_ = buf.data();
    if (mkdir(data_dir().c_str(), 0755) != 0) {
        fprintf(stderr, "cannot create %s: %s\n", data_dir().c_str(), strerror(errno));
        return false;
    }

    // Up to five attempts, each on a newly picked port. Only a bind failure leads to another
    // start; any other failed start returns at once, since a new port would not help.
    for (int attempt = 0; attempt < 5 && !stop_requested(); attempt++) {
        port_ = pick_free_port();
        if (port_ == 0)
            continue;
        std::string out_path = dir_ + "/server.out", err_path = dir_ + "/server.err";
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            fprintf(stderr, "fork: %s\n", strerror(errno));
            return false;
        }
        if (pid == 0) {
            // Parent and child both call setpgid, so the group exists whichever of them runs
            // first. Its id equals the child's pid, which is what lets kill_group signal
            // everything with a negative pid.
            setpgid(0, 0);
            // An ignored signal stays ignored across exec, so the defaults are restored explicitly
            // for the server.
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            signal(SIGHUP, SIG_DFL);
            if (chdir(data_dir().c_str()) != 0)
                _exit(127);
            int in = open("/dev/null", O_RDONLY);
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0)
                _exit(127);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            // The server expects only the three standard streams.
            closefrom(3);
            setenv("TRACKER_PORT", std::to_string(port_).c_str(), 1);
            unsetenv("TRACKER_SERVER_HOST");
            // With the prefix {"strace", "-f"} the arguments become strace, -f, binary, and strace
            // is the program executed. Since chdir has already happened, a relative path
            // containing a slash is resolved from the data directory, while a plain name is
            // searched for in PATH.
            std::vector<char *> argv;
            for (auto &w : prefix_)
                argv.push_back(const_cast<char *>(w.c_str()));
            argv.push_back(const_cast<char *>(binary_.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        setpgid(pid, pid);
        // Every attempt starts the console scan from zero, because the child truncates server.out
        // when it opens it; an old offset would skip the new server's first lines.
        started_pid_ = pid;
        reaped_ = false;
        scanned_offset_ = 0;
        partial_line_.clear();
        accepted_ = 0;

        double deadline = now_seconds() + 10;
        bool listening = false, bind_failed = false, ended = false;
        while (now_seconds() < deadline && !stop_requested()) {
            // Both files are read whole on every round. Until the child has created them the
            // result is empty, which simply means no verdict yet.
            std::string out = read_file(out_path), err = read_file(err_path);
            listening = out.find("Listening on") != std::string::npos;
            bind_failed = err.find("Failed to bind") != std::string::npos;
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                reaped_ = true;
                status_ = status;
            }
            if (listening || bind_failed || ended)
                break;
            sleep_for(0.01);
        }
        if (listening) {
            if (prefix_.empty()) {
                server_pid_ = pid;
            } else {
                // With a prefix, the started process is the wrapper and the server is taken to be
                // its first child. If it has none, the id stays -1 and the start counts as failed.
                std::vector<pid_t> kids = children_of(pid);
                server_pid_ = kids.empty() ? -1 : kids.front();
            }
            if (server_pid_ > 0)
                return true;
        }
        fprintf(stderr, "server did not start on port %d%s; its standard error:\n%s\n", port_,
                bind_failed ? " (port taken)" : "", read_file(err_path).c_str());
        // Clears away the whole group before the next attempt or the return, so no half-started
        // server is left behind.
        kill_group();
        if (!bind_failed)
            return false;
    }
    return false;
}

bool Server::signal_and_wait(int sig, double timeout)
{
    // Returns true for a process that was never started or was already collected, because its pid
    // may no longer be signalled or waited for. Otherwise the signal goes to that one process, not
    // to its group, and the status is stored for ended().
    if (started_pid_ <= 0 || reaped_)
        return true;
    kill(started_pid_, sig);
    double deadline = now_seconds() + timeout;
    while (now_seconds() < deadline) {
        int status;
        if (waitpid(started_pid_, &status, WNOHANG) == started_pid_) {
            reaped_ = true;
            status_ = status;
            return true;
        }
        // Plain nanosleep instead of sleep_for: after a stop request sleep_for returns
        // immediately, and this loop would spin through its whole timeout.
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// Live (not zombie) processes whose process group is pgid.
static size_t live_in_group(pid_t pgid)
{
    size_t n = 0;
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return 0;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string s = read_file(std::string("/proc/") + e->d_name + "/stat");
        // The command name stands in parentheses and may itself contain spaces or ")", so fields
        // are counted from the last ")". In "12 (a) b) S 1 12" that leaves state S, parent 1 and
        // group 12. A process that vanished after readdir gives an empty text and is skipped.
        size_t close_paren = s.rfind(')');
        if (close_paren == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0, pgrp = 0;
        if (sscanf(s.c_str() + close_paren + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
            state != 'Z')
            n++;
    }
    closedir(d);
    return n;
}

void Server::stop()
{
    // The processes must be gone before the directory is removed, or they could still create files
    // in it. Clearing dir_ makes a repeated call, such as the destructor's after an explicit
    // stop(), do nothing.
    kill_group();
    if (!dir_.empty() && !keep_dir_) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

void Server::kill_group()
{
    if (started_pid_ > 0) {
        kill(-started_pid_, SIGKILL);
        // A pid can be collected only once, so this blocking wait is skipped when ended(),
        // signal_and_wait() or start() has already done it.
        if (!reaped_) {
            int status;
            waitpid(started_pid_, &status, 0);
            reaped_ = true;
        }
        double deadline = now_seconds() + 10;
        // Repeats kill and reap until /proc shows no live member, since a process forked during
        // the first kill may have survived it; gives up after ten seconds. waitpid(-1) collects
        // any child of this process, so no other child whose exit status matters may exist at this
        // time.
        for (;;) {
            // Reap the orphans handed to this process.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            if (live_in_group(started_pid_) == 0 || now_seconds() > deadline)
                break;
            kill(-started_pid_, SIGKILL);
            struct timespec ts = {0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        started_pid_ = -1;
        server_pid_ = -1;
    }
}

std::string Server::ended()
{
    if (started_pid_ <= 0)
        return "not started";
    // The status can be fetched only once, so it is kept in status_ and later calls answer from
    // there. With a prefix this describes the wrapper, and after stop() the answer is "not
    // started".
    if (!reaped_) {
        int status;
        if (waitpid(started_pid_, &status, WNOHANG) != started_pid_)
            return {};
        reaped_ = true;
        status_ = status;
    }
    if (WIFSIGNALED(status_))
        return std::string("killed by signal ") + strsignal(WTERMSIG(status_));
    return "exited with status " + std::to_string(WEXITSTATUS(status_));
}

// Reads only what was appended since the last call, so it is cheap enough to poll in a tight loop.
// If a read ends in "Incoming conn", that piece stays in partial_line_ and is counted once the
// rest of its line and the newline arrive. When the file cannot be opened the previous count is
// returned.
size_t Server::accepted_count()
{
    std::string path = dir_ + "/server.out";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return accepted_;
    char buf[65536];
    for (;;) {
        ssize_t n = pread(fd, buf, sizeof buf, scanned_offset_);
        if (n <= 0)
            break;
        scanned_offset_ += n;
        partial_line_.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (;;) {
            size_t nl = partial_line_.find('\n', start);
            if (nl == std::string::npos)
                break;
            // 29 is the length of the literal including its final space. compare stops at the end
            // of the string, so a shorter line is just unequal.
            if (partial_line_.compare(start, 29, "Incoming connection accepted ") == 0)
                accepted_++;
            start = nl + 1;
        }
        partial_line_.erase(0, start);
    }
    close(fd);
    return accepted_;
}

std::string Server::console_tail(size_t max_bytes) const
{
    std::string s = read_file(dir_ + "/server.out");
    return s.size() > max_bytes ? s.substr(s.size() - max_bytes) : s;
}

/* ---- trackers */

bool connect_paced(Server &server, int n, int window, const std::function<std::string(int)> &imei,
                   std::vector<std::unique_ptr<tracker::Client>> &out)
{
    out.reserve(out.size() + static_cast<size_t>(n));
    size_t base = server.accepted_count();
    double t0 = now_seconds();
    int retries = 0;
    for (int i = 0; i < n; i++) {
        double deadline = now_seconds() + 10;
        // Connection i may start only while fewer than window earlier ones await acceptance. With
        // window 4 and none accepted, connections 0 to 3 go ahead and 4 waits for the first
        // accepted line. Subtracting base leaves out connections accepted before this call.
        while (static_cast<size_t>(i) >= server.accepted_count() - base + static_cast<size_t>(window)) {
            if (stop_requested())
                return false;
            if (now_seconds() > deadline) {
                fprintf(stderr, "server stopped accepting after %zu connections\n", server.accepted_count() - base);
                return false;
            }
            sleep_for(0.0005);
        }
        std::unique_ptr<tracker::Client> c;
        // About one second of retries per connection. If a stop request arrives before the first
        // attempt, c is still null, hence the null test below. Connections already moved to out
        // stay there when a later one fails.
        for (int attempt = 0; attempt < 20 && !stop_requested(); attempt++) {
            c = std::make_unique<tracker::Client>(server.port());
            if (c->connected())
                break;
            retries++;
            sleep_for(0.05);
        }
        if (!c || !c->connected()) {
            fprintf(stderr, "connection %d failed: %s\n", i, strerror(errno));
            return false;
        }
        if (imei && !c->send(tracker::login_packet(imei(i), 1))) {
            fprintf(stderr, "login of connection %d could not be sent\n", i);
            return false;
        }
        out.push_back(std::move(c));
        if ((i + 1) % 250 == 0)
            printf("  %d connected (%.1f s)\n", i + 1, now_seconds() - t0);
    }
    if (retries > 0)
        printf("  %d connection attempts were retried\n", retries);
    return true;
}

std::string expected_login_answer()
{
    static const char *const setup[] = {"MUTESW,ON#",   "TASK,ON#",      "MODE,1,40#", "GPSMODE,2#",
                                        "SPEED,1,100#", "POWERALM,OFF#", "GMT,W,1,0#", "SENALM,ON#"};
    // Serial 1 matches the serial connect_paced puts in its login packets. The answers are
    // compared byte for byte, so the order of the commands matters too.
    std::string s = tracker::short_packet(0x01, "", 1);
    for (const char *cmd : setup)
        s += tracker::server_command(cmd);
    return s;
}

size_t read_login_answers(const std::vector<std::unique_ptr<tracker::Client>> &clients, double timeout,
                          std::string &first_difference)
{
    const std::string expected = expected_login_answer();
    std::vector<std::string> got(clients.size());
    std::vector<bool> done(clients.size(), false);
    size_t complete = 0;
    double end = now_seconds() + timeout;
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    while (complete < clients.size() && now_seconds() < end && !stop_requested()) {
        // The poll set is rebuilt on each round without the finished clients; otherwise a closed
        // connection would wake poll every time. which[k] leads from a poll slot back to the
        // client's index.
        pfds.clear();
        which.clear();
        for (size_t i = 0; i < clients.size(); i++) {
            if (!done[i]) {
                pfds.push_back({clients[i]->fd(), POLLIN, 0});
                which.push_back(i);
            }
        }
        // The 100 ms limit lets the loop look at the deadline and the stop flag even when nothing
        // arrives.
        if (poll(pfds.data(), pfds.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < pfds.size(); k++) {
            if (!(pfds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            size_t i = which[k];
            char buf[4096];
            ssize_t r = recv(pfds[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0)
                got[i].append(buf, static_cast<size_t>(r));
            // A client is finished when its connection closes, fails, or has delivered enough
            // bytes. EAGAIN and EINTR only mean trying again on a later round. Extra bytes that
            // came with the last read stay in got, so the comparison below rejects them.
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) || got[i].size() >= expected.size()) {
                done[i] = true;
                complete++;
            }
        }
    }
    size_t exact = 0;
    // Clients that timed out are compared as well and count as different. The description is
    // written only into an empty string, so the caller should pass one in.
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] == expected) {
            exact++;
        } else if (first_difference.empty()) {
            first_difference = "connection " + std::to_string(i) + " got " + std::to_string(got[i].size()) +
                               " bytes: " + tracker::to_hex(got[i].substr(0, 40)) + " ...; expected " +
                               std::to_string(expected.size()) + " bytes: " + tracker::to_hex(expected.substr(0, 40)) +
                               " ...";
        }
    }
    return exact;
}

/* ---- /proc */

std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    struct stat st;
    // Tests whether the file exists, not whether it has content: an empty children file is a valid
    // answer meaning no children, and must not trigger the slower scan.
    if (stat(path.c_str(), &st) == 0) {
        std::istringstream in(read_file(path));
        long v;
        while (in >> v)
            out.push_back(static_cast<pid_t>(v));
        return out;
    }
    // Kernels without the children file: look for the parent in every stat.
    DIR *d = opendir("/proc");
    if (d == nullptr)
        return out;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        std::string s = read_file(std::string("/proc/") + e->d_name + "/stat");
        size_t close_paren = s.rfind(')');
        char state;
        long ppid;
        if (close_paren != std::string::npos && sscanf(s.c_str() + close_paren + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == pid)
            out.push_back(static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10)));
    }
    closedir(d);
    return out;
}

bool read_proc_sample(pid_t pid, ProcSample &out)
{
    std::string base = "/proc/" + std::to_string(pid);
    std::string s = read_file(base + "/stat");
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    // Fields after the command name, from field 3 (state) on; utime and stime
    // are fields 14 and 15.
    std::istringstream in(s.substr(close_paren + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    out.ticks = utime + stime;
    // The first number in schedstat is the time spent on a CPU; strtoull stops at the space after
    // it.
    std::string sched = read_file(base + "/schedstat");
    out.run_ns = sched.empty() ? 0 : std::strtoull(sched.c_str(), nullptr, 10);
    std::string status = read_file(base + "/status");
    // The leading newline anchors the match at the start of a line; without it the search could
    // hit the tail of "nonvoluntary_ctxt_switches:". The offsets 25 and 28 are the lengths of the
    // two search strings, newline included. A missing line leaves the caller's value unchanged.
    size_t v = status.find("\nvoluntary_ctxt_switches:");
    if (v != std::string::npos)
        out.voluntary = std::strtoull(status.c_str() + v + 25, nullptr, 10);
    size_t nv = status.find("\nnonvoluntary_ctxt_switches:");
    if (nv != std::string::npos)
        out.involuntary = std::strtoull(status.c_str() + nv + 28, nullptr, 10);
    return true;
}

static bool read_kb_field(const std::string &text, const char *name, uint64_t &kb)
{
    // Callers pass the name with a leading newline and the colon, so "\nPss:" does not match
    // inside "SwapPss:". kb is left untouched when the field is missing.
    size_t at = text.find(name);
    if (at == std::string::npos)
        return false;
    kb = std::strtoull(text.c_str() + at + strlen(name), nullptr, 10);
    return true;
}

bool read_pss_kb(pid_t pid, uint64_t &pss_kb)
{
    return read_kb_field(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"), "\nPss:", pss_kb);
}

bool read_rss_kb(pid_t pid, uint64_t &rss_kb)
{
    return read_kb_field(read_file("/proc/" + std::to_string(pid) + "/status"), "\nVmRSS:", rss_kb);
}

Snapshot take_snapshot(pid_t server_pid)
{
    Snapshot s;
    // Covers the server and its direct children only. A process that ends between the listing and
    // its reading is left out.
    std::vector<pid_t> pids = children_of(server_pid);
    pids.push_back(server_pid);
    for (pid_t p : pids) {
        ProcSample ps;
        if (read_proc_sample(p, ps))
            s.procs[p] = ps;
    }
    s.at = now_seconds();
    return s;
}

CpuDelta cpu_between(const Snapshot &a, const Snapshot &b, pid_t server_pid)
{
    // Converts clock ticks to seconds: at 100 ticks per second, 250 ticks become 2.5 s.
    static const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    CpuDelta d;
    d.seconds_wall = b.at - a.at;
    d.have_sched = true;
    // If the first snapshot holds pids 10 and 11 and the second 10 and 12, then 10 counts as both,
    // 12 as new with its full totals, and 11 as gone without adding any CPU time.
    for (const auto &[pid, second] : b.procs) {
        auto it = a.procs.find(pid);
        ProcSample first;  // zero for a process that began meanwhile
        if (it != a.procs.end()) {
            first = it->second;
            d.processes_both++;
        } else {
            d.processes_new++;
        }
        double ticks = static_cast<double>(second.ticks - first.ticks) * tick;
        double sched = static_cast<double>(second.run_ns - first.run_ns) * 1e-9;
        // A single process without a schedstat figure makes the summed value incomplete, so the
        // flag is dropped for the whole result.
        if (second.run_ns == 0)
            d.have_sched = false;
        d.cpu_seconds_ticks += ticks;
        d.cpu_seconds_sched += sched;
        d.voluntary += second.voluntary - first.voluntary;
        d.involuntary += second.involuntary - first.involuntary;
        if (pid == server_pid) {
            d.parent_cpu_seconds = d.have_sched ? sched : ticks;
            d.parent_voluntary = second.voluntary - first.voluntary;
        }
    }
    for (const auto &kv : a.procs)
        if (b.procs.count(kv.first) == 0)
            d.processes_gone++;
    return d;
}

} // namespace bench
