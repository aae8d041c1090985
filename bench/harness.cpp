// SPDX-License-Identifier: Apache-2.0
// The load benchmarks' harness: flags, stop requests, timing, the server
// started from the test kit, and trackers connected at the server's pace.
#include "harness.h"

#include "setup_commands.h"
#include "tracker_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace bench {

// Supplies what a load benchmark needs around its measurement: it parses the command line,
// launches the server, opens many client connections and compares what comes back on them. A
// signal does no more than set g_stop; sleep_for, connect_paced and read_login_answers look at it
// through stop_requested and return early. Deadlines come from now_seconds, so a change of the
// wall clock does not move them. connect_paced relies on AcceptCounter, which follows the server's
// console file, to decide when the next connection may go out, and it fills the vector of clients
// that read_login_answers takes.
static volatile sig_atomic_t g_stop = 0;

static void on_stop_signal(int) { g_stop = 1; }

bool stop_requested() { return g_stop != 0; }

void install_stop_handlers()
{
    // The zeroed sa_flags leave out SA_RESTART, so a signal makes a blocking poll or nanosleep
    // return early and the loop around it sees the stop request at once.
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
    // The end is fixed once and the rest recomputed in each round, so a nanosleep cut short by a
    // signal does not shorten the whole sleep.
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
    if (rl.rlim_cur < want) {
        rl.rlim_cur = want < rl.rlim_max ? want : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        // Read back rather than assumed: if setrlimit failed, the caller gets the old limit and
        // can compare it with what it needs. A result of 0 means the limit could not be read.
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    return rl.rlim_cur;
}

/* ---- flags */

Flags::Flags(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            // The question mark keeps a stray word apart from a flag of the same name: "login" is
            // stored as "?login", does not satisfy has("login"), and is reported by unknown()
            // without the mark.
            values_["?" + a] = "";
            continue;
        }
        a = a.substr(2);
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            values_[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) {
            // The next word is taken as the value unless it starts with two dashes, so "--settle
            // -5" stores "-5", and a bare flag followed by a plain word takes that word too. A
            // repeated flag keeps its last value.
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
    // The fallback serves a missing flag and an empty value alike; get_string differs and returns
    // an empty value as given.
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

int check_flags(const Flags &flags, const std::vector<std::string> &known, void (*usage)())
{
    std::vector<std::string> all = known;
    // Added so that --help itself is not listed as unknown. When --help comes with an unknown
    // argument, the unknown one decides and the status is 2.
    all.push_back("help");
    auto unknown = flags.unknown(all);
    if (unknown.empty() && !flags.has("help"))
        return -1;
    for (auto &u : unknown)
        fprintf(stderr, "unknown argument: %s\n", u.c_str());
    usage();
    return unknown.empty() ? 0 : 2;
}

/* ---- server */

std::unique_ptr<tracker::ServerProcess> start_server(const std::string &binary, const std::vector<std::string> &prefix,
                                                     bool keep_dir,
                                                     const std::vector<std::pair<std::string, std::string>> &env)
{
    try {
        tracker::ServerOptions options =
            tracker::ServerOptions().with_binary(binary).with_prefix(prefix).on_real_clock().keeping_dir(keep_dir);
        options.env = env;
        return std::make_unique<tracker::ServerProcess>(options);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

std::string how_it_ended(tracker::ServerProcess &server)
{
    std::optional<int> status = server.wait_exit(0);
    if (!status)
        return {};
    // Statuses from 128 up are read as 128 plus a signal number: 137 is reported as signal 9.
    if (*status >= 128)
        return std::string("killed by signal ") + strsignal(*status - 128);
    return "exited with status " + std::to_string(*status);
}

bool have_program(const char *name)
{
    std::string check = std::string("command -v ") + name + " > /dev/null 2>&1";
    return system(check.c_str()) == 0;
}

void wait_children_gone(const tracker::ServerProcess &server, double seconds)
{
    double end = now_seconds() + seconds;
    while (!tracker::children_of(server.pid()).empty() && now_seconds() < end)
        sleep_for(0.02);
}

void stop_traced(tracker::ServerProcess &server)
{
    kill(server.pid(), SIGTERM);
    kill(server.leader(), SIGTERM);
    server.wait_exit(10000);
}

// Each call opens the file anew and reads from scanned_offset_ to its present end, so the cost
// follows the new output, not the whole file. The count never falls, and a file that cannot be
// opened leaves it as it was.
size_t AcceptCounter::count()
{
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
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
            // 29 is the length of the text compared, its final space included; the two must change
            // together. The text counts only at the start of a complete line.
            if (partial_line_.compare(start, 29, "Incoming connection accepted ") == 0)
                accepted_++;
            start = nl + 1;
        }
        // Drops the complete lines and keeps the unfinished tail. If a read ends in "Incoming
        // conn", the next one completes that line and it is counted once.
        partial_line_.erase(0, start);
    }
    close(fd);
    return accepted_;
}

/* ---- trackers */

bool connect_paced(const tracker::ServerProcess &server, AcceptCounter &accepted, int n, int window,
                   const std::function<std::string(int)> &imei, std::vector<std::unique_ptr<tracker::Client>> &out)
{
    out.reserve(out.size() + static_cast<size_t>(n));
    // Connections accepted before this call are subtracted, so one counter can serve several
    // calls.
    size_t base = accepted.count();
    double t0 = now_seconds();
    int retries = 0;
    for (int i = 0; i < n; i++) {
        double deadline = now_seconds() + 10;
        // With a window of 4 and 10 accepted since base, connections up to index 13 may start and
        // index 14 waits. The window must be at least 1, or the first connection would wait until
        // its deadline.
        while (static_cast<size_t>(i) >= accepted.count() - base + static_cast<size_t>(window)) {
            if (stop_requested())
                return false;
            if (now_seconds() > deadline) {
                fprintf(stderr, "server stopped accepting after %zu connections\n", accepted.count() - base);
                return false;
            }
            sleep_for(0.0005);
        }
        std::unique_ptr<tracker::Client> c;
        for (int attempt = 0; attempt < 20 && !stop_requested(); attempt++) {
            c = std::make_unique<tracker::Client>(server.port());
            if (c->connected())
                break;
            retries++;
            sleep_for(0.05);
        }
        // c is still null when a stop request kept the first attempt from being made.
        if (!c || !c->connected()) {
            fprintf(stderr, "connection %d failed: %s\n", i, strerror(errno));
            return false;
        }
        if (imei && !c->send(tracker::login_packet(imei(i), 1))) {
            fprintf(stderr, "login of connection %d could not be sent\n", i);
            return false;
        }
        // Clients already handed over stay in out when a later connection fails.
        out.push_back(std::move(c));
        if ((i + 1) % 250 == 0)
            printf("  %d connected (%.1f s)\n", i + 1, now_seconds() - t0);
    }
    if (retries > 0)
        printf("  %d connection attempts were retried\n", retries);
    return true;
}

int connect_nonblocking(int port, const char *source)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port in addr is still 0 here, so bind fixes only the source address and the system picks
    // the local port. The same structure is then refilled with the destination.
    if (source != nullptr) {
        if (inet_pton(AF_INET, source, &addr.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // close may overwrite errno, so the cause of the failure is saved across it.
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EINPROGRESS is the normal result for a non-blocking socket; the caller learns the outcome
    // later, once the descriptor becomes writable.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

size_t read_login_answers(const std::vector<std::unique_ptr<tracker::Client>> &clients, double timeout,
                          std::string &first_difference)
{
    const std::string expected = tracker::login_answer_with_setup();
    std::vector<std::string> got(clients.size());
    std::vector<bool> done(clients.size(), false);
    size_t complete = 0;
    double end = now_seconds() + timeout;
    std::vector<pollfd> pfds;
    std::vector<size_t> which;
    while (complete < clients.size() && now_seconds() < end && !stop_requested()) {
        pfds.clear();
        which.clear();
        for (size_t i = 0; i < clients.size(); i++) {
            if (!done[i]) {
                pfds.push_back({clients[i]->fd(), POLLIN, 0});
                // Finished clients are left out of the poll, so positions shift: with client 1 of
                // 0, 1 and 2 done, entry 1 of pfds belongs to client 2.
                which.push_back(i);
            }
        }
        // The 100 ms limit brings the loop back to its deadline and stop checks even when no
        // client receives anything.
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
            // A client is finished when its connection closes or fails, or when enough bytes have
            // come. Surplus bytes read along with the answer stay in got and make the comparison
            // below fail.
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR) || got[i].size() >= expected.size()) {
                done[i] = true;
                complete++;
            }
        }
    }
    size_t exact = 0;
    // Clients cut off by the timeout are compared too, and a partial answer counts as a
    // difference.
    for (size_t i = 0; i < got.size(); i++) {
        if (got[i] == expected) {
            // Only an empty first_difference is filled in, so the caller should pass an empty
            // string.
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

std::string numbered_imei(const char *lead, int i)
{
    char buf[32];
    // For lead "86" and i = 7 the result is "8600000000000007". The zero padding gives every
    // non-negative i the same length.
    snprintf(buf, sizeof buf, "%s%014d", lead, i);
    return buf;
}

} // namespace bench
