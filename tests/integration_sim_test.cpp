// SPDX-License-Identifier: Apache-2.0
// tracker_sim against the real tracker_server: what the simulator counts is
// what the server stored, commands are answered and recorded, storms
// reconnect every tracker, and the command line refuses what it cannot use.
#include "server_process.h"
#include "device_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using tracker::ServerOptions;
using tracker::ServerProcess;

namespace {

constexpr int kWaitMs = 30000;  // the sanitizer build forks a full runtime per connection

template <typename Check> bool wait_until(Check check, int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// tracker_sim run as its own process through the kit, its stderr kept in a file.
class SimProcess {
  public:
    explicit SimProcess(const std::vector<std::string> &args)
        : process_(ServerOptions().with_binary(TRACKER_SIM_PATH).with_args(args).not_waiting().on_real_clock())
    {
    }
    void interrupt() { kill(process_.pid(), SIGINT); }
    // Exit status, or 128 plus the signal; -1 when still running after timeout_ms.
    int wait_exit(int timeout_ms) { return process_.wait_exit(timeout_ms).value_or(-1); }
    std::string stderr_text() const { return process_.stderr_text(); }

  private:
    ServerProcess process_;
};

struct Summary {
    long connected = -1, logged_in = -1, reports = -1, replies = -1, commands = -1, reconnects = -1, errors = -1;
};

// The final summary line, which must be the last line of stderr.
bool final_summary(const std::string &err, Summary &s)
{
    size_t at = err.rfind("tracker_sim: done after ");
    if (at == std::string::npos)
        return false;
    int end = 0;
    int got = sscanf(err.c_str() + at,
                     "tracker_sim: done after %*d s: connected %ld, logged in %ld, reports sent %ld, replies %ld, "
                     "commands answered %ld, reconnects %ld, errors %ld\n%n",
                     &s.connected, &s.logged_in, &s.reports, &s.replies, &s.commands, &s.reconnects, &s.errors, &end);
    return got == 7 && at + static_cast<size_t>(end) == err.size() && err.back() == '\n';
}

// "Battery:" and a voltage of the form 4.12V, then a comma.
bool has_battery_answer(const std::string &text, size_t at = 0)
{
    at = text.find("Battery:", at);
    if (at == std::string::npos || at + 14 > text.size())
        return false;
    const char *v = text.c_str() + at + 8;
    return (v[0] == '3' || v[0] == '4') && v[1] == '.' && isdigit(v[2]) && isdigit(v[3]) && v[4] == 'V' && v[5] == ',';
}

std::vector<std::string> files_ending(const std::string &dir, const std::string &suffix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    return names;
}

// Lines in all files of a kind; every one must be a whole line.
long count_lines(const ServerProcess &server, const std::string &suffix)
{
    long lines = 0;
    for (const std::string &name : files_ending(server.dir(), suffix)) {
        std::string text = server.read_file(name);
        EXPECT_TRUE(text.empty() || text.back() == '\n') << name;
        lines += static_cast<long>(std::count(text.begin(), text.end(), '\n'));
    }
    return lines;
}

std::string imei(int i)
{
    char buf[kImeiText];
    snprintf(buf, sizeof buf, "%016llX", 0x0350000000000000ull + static_cast<unsigned long long>(i));
    return buf;
}

void append(const ServerProcess &server, const std::string &name, const std::string &lines)
{
    std::ofstream out(server.path(name), std::ios::binary | std::ios::app);
    out << lines;
}

} // namespace

TEST(TrackerSim, EveryCountedReportIsStoredAndEveryCommandAnsweredAndRecorded)
{
    const int n = 50;
    ServerProcess server;
    SimProcess sim({"--port", std::to_string(server.port()), "--trackers", std::to_string(n), "--interval", "0.5",
                    "--imei-base", "0350000000000000"});
    ASSERT_TRUE(wait_until([&] { return files_ending(server.dir(), ".gps.txt").size() == n; }, kWaitMs))
        << sim.stderr_text();

    // An operator's commands to every fifth tracker: the status request, a
    // setup command and one the tracker does not know.
    std::vector<int> asked;
    for (int i = 0; i < n; i += 5) {
        asked.push_back(i);
        append(server, imei(i) + ".command.txt", "STATUS#\nSPEED,1,80#\nWHERE#\n");
    }
    for (int i : asked) {
        std::string out = imei(i) + ".command-output.txt";
        EXPECT_TRUE(server.wait_for_file(out, ",WHERE# unknown command\n", kWaitMs)) << out;
        std::string text = server.read_file(out);
        EXPECT_NE(text.find(",SPEED,1,80# OK\n"), std::string::npos) << out;
        EXPECT_NE(text.find(",Battery:"), std::string::npos) << out;
        EXPECT_TRUE(has_battery_answer(text)) << out;
        std::string status = server.read_file(imei(i) + ".status.txt");
        EXPECT_TRUE(status.rfind("Battery:", 0) == 0 && has_battery_answer(status) && status.back() == '\n' &&
                    std::count(status.begin(), status.end(), '\n') == 1)
            << status;
    }
    // More reports: two from each tracker stored, on average.
    ASSERT_TRUE(wait_until([&] { return count_lines(server, ".gps.txt") >= 2L * n; }, kWaitMs))
        << sim.stderr_text();

    sim.interrupt();
    ASSERT_EQ(sim.wait_exit(kWaitMs), 0);
    std::string err = sim.stderr_text();
    Summary s;
    ASSERT_TRUE(final_summary(err, s)) << err;
    EXPECT_EQ(s.connected, n);
    EXPECT_EQ(s.logged_in, n);
    EXPECT_EQ(s.errors, 0) << err;
    EXPECT_EQ(s.reconnects, 0);
    EXPECT_GE(s.replies, n);  // every login reply, and the status replies
    EXPECT_GE(s.reports, 2L * n);
    // The simulator ends each connection after the server has ended its side,
    // which it does after storing what it read; or after 5 s, and then the
    // server is still storing.
    wait_until([&] { return count_lines(server, ".gps.txt") >= s.reports; }, kWaitMs);
    EXPECT_EQ(count_lines(server, ".gps.txt"), s.reports);
    // Eight setup commands per new tracker and three per asked tracker, each
    // answer one line.
    EXPECT_EQ(s.commands, 8L * n + 3L * static_cast<long>(asked.size()));
    EXPECT_EQ(count_lines(server, ".command-output.txt"), s.commands);
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(server.file_exists(imei(i) + ".gps.txt")) << i;
}

TEST(TrackerSim, StormsReconnectEveryTrackerAndLoseNoCountedReport)
{
    // A route of two points: every stored position lies between them.
    char route_path[] = "/tmp/tracker-sim-route-XXXXXX";
    int fd = mkstemp(route_path);
    ASSERT_GE(fd, 0);
    const char route[] = "latitude,longitude\n10.0,20.0\n10.0,20.01\n";
    ASSERT_EQ(write(fd, route, sizeof route - 1), static_cast<ssize_t>(sizeof route - 1));
    close(fd);

    const int n = 10;
    ServerProcess server;
    SimProcess sim({"--port", std::to_string(server.port()), "--trackers", std::to_string(n), "--interval", "0.2",
                    "--storm", "1", "--route", route_path});
    // Every tracker has logged in three times: it came back from two storms.
    auto logins = [&](int i) {
        std::string log = server.read_file(imei(i) + ".log.txt");
        size_t count = 0;
        for (size_t at = log.find("imei recieved"); at != std::string::npos; at = log.find("imei recieved", at + 1))
            count++;
        return count;
    };
    EXPECT_TRUE(wait_until(
        [&] {
            for (int i = 0; i < n; i++)
                if (logins(i) < 3)
                    return false;
            return true;
        },
        kWaitMs));
    sim.interrupt();
    int status = sim.wait_exit(kWaitMs);
    unlink(route_path);
    ASSERT_EQ(status, 0);
    std::string err = sim.stderr_text();
    Summary s;
    ASSERT_TRUE(final_summary(err, s)) << err;
    EXPECT_EQ(s.errors, 0) << err;
    EXPECT_GE(s.reconnects, 2 * n);
    EXPECT_GT(s.reports, 0);
    wait_until([&] { return count_lines(server, ".gps.txt") >= s.reports; }, kWaitMs);
    EXPECT_EQ(count_lines(server, ".gps.txt"), s.reports);

    // Every stored line: a time stamp, a position on the route, four fields.
    for (const std::string &name : files_ending(server.dir(), ".gps.txt")) {
        std::istringstream lines(server.read_file(name));
        std::string line;
        while (std::getline(lines, line)) {
            unsigned y, mo, d, h, mi, sec, f1, f2, f3, f4;
            double lat, lon;
            int end = 0;
            int got = sscanf(line.c_str(), "%4u-%2u-%2uT%2u:%2u:%2uZ,%lf,%lf,%u,%u,%u,%u%n", &y, &mo, &d, &h, &mi,
                             &sec, &lat, &lon, &f1, &f2, &f3, &f4, &end);
            ASSERT_EQ(got, 12) << name << ": " << line;
            EXPECT_EQ(static_cast<size_t>(end), line.size()) << name << ": " << line;
            EXPECT_NEAR(lat, 10.0, 1e-5) << line;
            EXPECT_GE(lon, 20.0 - 1e-5) << line;
            EXPECT_LE(lon, 20.01 + 1e-5) << line;
        }
    }
}

TEST(TrackerSim, TheCommandLineRefusesWhatItCannotUse)
{
    const std::string usage = "usage: tracker_sim [--host H] [--port P] [--trackers N] [--interval S] "
                              "[--route FILE] [--duration S] [--imei-base HEX16] [--storm S]\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"--speed", "9"}, 2, "tracker_sim: unknown argument: --speed\n" + usage},
        {{"--trackers"}, 2, "tracker_sim: --trackers needs a value\n" + usage},
        {{"--trackers", "0"}, 2, "tracker_sim: bad value for --trackers: 0\n" + usage},
        {{"--trackers", "12x"}, 2, "tracker_sim: bad value for --trackers: 12x\n" + usage},
        {{"--interval", "-1"}, 2, "tracker_sim: bad value for --interval: -1\n" + usage},
        {{"--duration=0"}, 2, "tracker_sim: bad value for --duration: 0\n" + usage},
        {{"--port", "70000"}, 2, "tracker_sim: bad value for --port: 70000\n" + usage},
        {{"--imei-base", "035000000000000"}, 2, "tracker_sim: bad value for --imei-base: 035000000000000\n" + usage},
        {{"--imei-base", "FFFFFFFFFFFFFFFF", "--trackers", "2"},
         2,
         "tracker_sim: bad value for --imei-base: FFFFFFFFFFFFFFFF leaves no room for 2 trackers\n" + usage},
        {{"--route", "/nonexistent/route.gpx"},
         1,
         "tracker_sim: cannot read route /nonexistent/route.gpx: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        SimProcess sim(c.args);
        EXPECT_EQ(sim.wait_exit(kWaitMs), c.status) << c.args[0];
        EXPECT_EQ(sim.stderr_text(), c.err) << c.args[0];
    }
}

TEST(TrackerSim, ARunWithADurationEndsByItselfAndTellsOfRefusedConnectionsOnce)
{
    const int port = tracker::free_port();  // nobody listens there
    SimProcess sim({"--port", std::to_string(port), "--trackers", "3", "--duration", "1.5"});
    ASSERT_EQ(sim.wait_exit(kWaitMs), 0);
    std::string err = sim.stderr_text();
    const std::string refused = "tracker_sim: connect to 127.0.0.1 port " + std::to_string(port) +
                                " failed: Connection refused\n";
    ASSERT_EQ(err.rfind(refused, 0), 0u) << err;
    EXPECT_EQ(err.find(refused, 1), std::string::npos) << err;
    Summary s;
    ASSERT_TRUE(final_summary(err, s)) << err;
    EXPECT_EQ(err.find('\n', refused.size()) + 1, err.size()) << "two lines: " << err;
    EXPECT_EQ(s.connected, 0);
    EXPECT_EQ(s.logged_in, 0);
    EXPECT_GE(s.errors, 3);  // each tracker's first attempt, and retries after a second
    EXPECT_EQ(s.errors, s.reconnects + 3);
}
