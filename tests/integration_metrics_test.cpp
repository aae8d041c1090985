// SPDX-License-Identifier: Apache-2.0
// The metrics file of the running server: after a scripted mix of
// connections served, refused and ended, each count is what the script did.
#include "files.h"
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;

constexpr int kWaitMs = 20000;
constexpr int64_t kStart = 1717200000;  // 2024-06-01T00:00:00Z
constexpr const char *kImei = "0123456789ABCDEF";
constexpr const char *kOther = "FEDCBA9876543210";
constexpr const char *kRefused = "1111111111111111";

// Logs in with imei; true when the login reply came. The device reported a
// moment ago, so no setup commands follow.
bool logs_in(ServerProcess &server, Client &client, const char *imei)
{
    std::string gps = std::string(imei) + ".gps.txt";
    if (!server.file_exists(gps)) {
        server.place_file(gps, "");
        server.set_mtime(gps, kStart);
    }
    return client.send(tracker::login_packet(imei, 1)) &&
           client.read_exactly(10, kWaitMs) == tracker::short_packet(0x01, "", 1);
}

bool wait_children(const ServerProcess &server, size_t n)
{
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        if (server.children().size() == n)
            return true;
        usleep(10000);
    }
    return false;
}

// Waits until the metrics file holds every one of lines; the file is
// rewritten each second. Returns its last text.
std::string wait_metrics(const std::string &path, const std::vector<std::string> &lines)
{
    std::string text;
    for (int waited = 0; waited < kWaitMs; waited += 50) {
        text = tracker::read_file(path);
        bool all = true;
        for (const std::string &line : lines)
            all = all && text.find("\n" + line + "\n") != std::string::npos;
        if (all)
            return text;
        usleep(50000);
    }
    return text;
}

} // namespace

TEST(ServerMetrics, CountsEqualWhatAScriptedMixOfConnectionsDid)
{
    std::string allowed = (std::filesystem::temp_directory_path() / "tracker-metrics-allowed-XXXXXX").string();
    int fd = mkstemp(allowed.data());
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_TRUE(tracker::write_file(allowed, std::string(kImei) + "\n" + kOther + "\n"));
    std::string metrics_dir = (std::filesystem::temp_directory_path() / "tracker-metrics-XXXXXX").string();
    ASSERT_NE(mkdtemp(metrics_dir.data()), nullptr);
    const std::string metrics = metrics_dir + "/tracker.prom";
    ServerProcess server(ServerOptions()
                             .frozen(kStart)
                             .with_env("TRACKER_METRICS_FILE", metrics)
                             .with_env("TRACKER_METRICS_INTERVAL", "1")
                             .with_env("TRACKER_MAX_PER_SOURCE", "2")
                             .with_env("TRACKER_ALLOWED_IMEIS", allowed));
    // Written at start, readable by a collector of another user.
    ASSERT_FALSE(wait_metrics(metrics, {"tracker_connections_accepted_total 0"}).empty());
    struct stat st;
    ASSERT_EQ(stat(metrics.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // 1. A tracker reports once and hangs up.
    {
        Client a(server.port());
        ASSERT_TRUE(logs_in(server, a, kImei));
        ASSERT_TRUE(a.send(tracker::short_packet(0x12, tracker::location_data(), 2)));
        ASSERT_TRUE(server.wait_for_file(std::string(kImei) + ".gps.txt", "2024-05-06T07:08:09Z", kWaitMs));
    }
    ASSERT_TRUE(server.wait_for_stdout("client closed the connection\n", kWaitMs));
    // 2. An IMEI the allow-list does not hold.
    Client b(server.port());
    ASSERT_TRUE(b.send(tracker::login_packet(kRefused, 1)));
    ASSERT_TRUE(b.wait_closed(kWaitMs));
    // 3. Two connections from one address that never log in, and a third
    // from it over the limit of two.
    Client c1(server.port(), "127.0.0.3"), c2(server.port(), "127.0.0.3");
    ASSERT_TRUE(wait_children(server, 2));
    Client e(server.port(), "127.0.0.3");
    ASSERT_TRUE(e.wait_closed(kWaitMs));
    // 4. A tracker whose process is killed.
    Client f(server.port(), "127.0.0.4");
    ASSERT_TRUE(logs_in(server, f, kOther));
    ASSERT_TRUE(wait_children(server, 3));
    // Its process is the one its presence file names.
    pid_t served_by = -1;
    for (pid_t pid : server.children())
        if (server.read_file(std::string(kOther) + ".presence").find("pid=" + std::to_string(pid) + "\n") !=
            std::string::npos)
            served_by = pid;
    ASSERT_GT(served_by, 0);
    ASSERT_EQ(kill(served_by, SIGKILL), 0);
    ASSERT_TRUE(wait_children(server, 2));
    // 5. A tracker replaced by a newer connection of its IMEI.
    Client g1(server.port(), "127.0.0.5");
    ASSERT_TRUE(logs_in(server, g1, kImei));
    Client g2(server.port(), "127.0.0.6");
    ASSERT_TRUE(logs_in(server, g2, kImei));
    ASSERT_TRUE(g1.wait_closed(kWaitMs));
    // 6. The login deadline ends the two silent ones, then the idle limit
    // the last tracker.
    ASSERT_TRUE(server.wait_for_child_waiting());
    server.freeze_clock(kStart + 121);
    ASSERT_TRUE(c1.wait_closed(kWaitMs));
    ASSERT_TRUE(c2.wait_closed(kWaitMs));
    server.freeze_clock(kStart + 400);
    ASSERT_TRUE(g2.wait_closed(kWaitMs));
    ASSERT_TRUE(server.wait_no_children(kWaitMs));

    const std::vector<std::string> expected = {
        "tracker_connections 0",
        "tracker_connections_accepted_total 8",
        "tracker_connections_refused_total{reason=\"per_source_limit\"} 1",
        "tracker_connections_refused_total{reason=\"allow_list\"} 1",
        "tracker_connections_refused_total{reason=\"proxy_from\"} 0",
        "tracker_connections_refused_total{reason=\"proxy_header\"} 0",
        "tracker_connections_refused_total{reason=\"login_deadline\"} 2",
        "tracker_fork_failures_total 0",
        "tracker_connections_ended_total{reason=\"idle_limit\"} 1",
        "tracker_connections_ended_total{reason=\"peer_closed\"} 1",
        "tracker_connections_ended_total{reason=\"error\"} 0",
        "tracker_connections_ended_total{reason=\"replaced\"} 1",
        "tracker_connections_ended_total{reason=\"signal\"} 1",
        "tracker_reports_stored_total{file=\"location\"} 1",
        "tracker_reports_stored_total{file=\"event\"} 0",
        "tracker_device_file_write_failures_total{file=\"location\"} 0",
        "tracker_device_file_write_failures_total{file=\"log\"} 0",
        "tracker_connection_limit_reached_total 0",
        "tracker_at_connection_limit 0",
    };
    std::string text = wait_metrics(metrics, expected);
    for (const std::string &line : expected)
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
    EXPECT_NE(text.find("# TYPE tracker_connections_ended_total counter\n"), std::string::npos);
    unlink(allowed.c_str());
    std::filesystem::remove_all(metrics_dir);
}

namespace {

// The parent's voluntary context switches: one per wake-up from its wait.
long wakeups(pid_t pid)
{
    std::string status = tracker::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("\nvoluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 25));
}

int64_t mtime_ns(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

} // namespace

// A silent tracker wakes nobody, the parent included: the file is written
// after a change and then left alone. A child's count wakes the parent to
// write it again.
TEST(ServerMetrics, AnIdleServerLeavesTheFileAloneUntilAChildCountsAReport)
{
    std::string metrics_dir = (std::filesystem::temp_directory_path() / "tracker-metrics-XXXXXX").string();
    ASSERT_NE(mkdtemp(metrics_dir.data()), nullptr);
    const std::string metrics = metrics_dir + "/tracker.prom";
    ServerProcess server(
        ServerOptions().frozen(kStart).with_env("TRACKER_METRICS_FILE", metrics).with_env("TRACKER_METRICS_INTERVAL", "1"));
    Client a(server.port());
    ASSERT_TRUE(logs_in(server, a, kImei));
    ASSERT_FALSE(wait_metrics(metrics, {"tracker_connections 1"}).empty());

    // Within the deadline, a span of three intervals without a wake-up of
    // the parent or a write of the file (a late name look-up's answer may
    // wake it once before).
    bool still = false;
    for (int waited = 0; waited < kWaitMs && !still; waited += 3000) {
        long before = wakeups(server.pid());
        int64_t written = mtime_ns(metrics);
        usleep(3000000);
        still = before >= 0 && wakeups(server.pid()) == before && mtime_ns(metrics) == written;
    }
    EXPECT_TRUE(still) << "the parent kept waking while every tracker was silent";

    ASSERT_TRUE(a.send(tracker::short_packet(0x12, tracker::location_data(), 2)));
    std::string text = wait_metrics(metrics, {"tracker_reports_stored_total{file=\"location\"} 1"});
    EXPECT_NE(text.find("\ntracker_reports_stored_total{file=\"location\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\ntracker_free_space_low 0\n"), std::string::npos) << text;
    std::filesystem::remove_all(metrics_dir);
}
