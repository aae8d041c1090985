// SPDX-License-Identifier: Apache-2.0
// The running tracker_server under its limits: how many connections it serves
// at once and from one address, how long a tracker may take to log in, which
// IMEIs may log in (and a reload of that list), and a wall clock that is set
// while connections are served.
#include "files.h"
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <grp.h>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;

constexpr int kWaitMs = tracker::kEventWaitMs;
constexpr int kQuietMs = 1000;  // how long a connection that must get nothing is watched
constexpr const char *kImei = "0123456789ABCDEF";
constexpr const char *kOther = "FEDCBA9876543210";
constexpr const char *kHost = "gw.example.net";
constexpr int64_t kStart = 1717200000;  // 2024-06-01T00:00:00Z
constexpr const char *kAccept = "Accepting connections with file descriptor: 3\n";
constexpr const char *kAccepted = "Incoming connection accepted from <name>[127.0.0.1]\nSO_KEEPALIVE set on socket\n";

Bytes status_packet(uint16_t serial) { return tracker::short_packet(0x13, tracker::from_hex("46 06 04 00"), serial); }
Bytes reply(uint8_t protocol, uint16_t serial) { return tracker::short_packet(protocol, "", serial); }
Bytes status_request() { return tracker::server_command("STATUS#"); }

// True when the connection is served: a status packet is answered.
bool served(Client &client, uint16_t serial)
{
    return client.send(status_packet(serial)) && client.read_exactly(10, kWaitMs) == reply(0x13, serial);
}

// Logs in with imei; true when the login reply came. The device reported a
// moment ago, so no setup commands follow the reply.
bool logs_in(ServerProcess &server, Client &client, const char *imei, int64_t now)
{
    std::string gps = std::string(imei) + ".gps.txt";
    if (!server.file_exists(gps)) {
        server.place_file(gps, "");
        server.set_mtime(gps, now);
    }
    return client.send(tracker::login_packet(imei, 1)) && client.read_exactly(10, kWaitMs) == reply(0x01, 1);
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

// An allow-list file outside the server's directory, removed at the end.
class AllowListFile {
  public:
    AllowListFile()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "tracker-allowed-XXXXXX").string();
        int fd = mkstemp(templ.data());
        if (fd >= 0)
            close(fd);
        path_ = templ;
    }
    ~AllowListFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }
    void write(const std::string &content) const { ASSERT_TRUE(tracker::write_file(path_, content)); }

  private:
    std::string path_;
};

} // namespace

TEST(ServerLimits, AtTheConnectionLimitNewConnectionsWaitUntilAChildEnds)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).with_env("TRACKER_MAX_CONNECTIONS", "2"));
    Client first(server.port()), second(server.port());
    ASSERT_TRUE(served(first, 1));
    ASSERT_TRUE(served(second, 1));
    ASSERT_TRUE(server.wait_for_stdout("connection limit of 2 reached: new connections wait\n"));

    // The third waits in the kernel's queue instead of being refused.
    Client third(server.port());
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.send(status_packet(3)));
    EXPECT_EQ(tracker::to_hex(third.read_for(kQuietMs)), "");

    first.close();
    EXPECT_EQ(third.read_exactly(10, kWaitMs), reply(0x13, 3));
    ASSERT_TRUE(server.wait_for_stdout("connection limit of 2 reached: new connections wait\n", kWaitMs, 2));
    EXPECT_EQ(tracker::scrub_peer_names(server.stdout_text()),
              "Listening on 0.0.0.0 port " + std::to_string(server.port()) + "\n" + kAccept + kAccepted + kAccept +
                  kAccepted + kAccept +
                  "connection limit of 2 reached: new connections wait\n"
                  "client closed the connection\n"
                  "below the connection limit of 2 again: accepting\n" +
                  kAccepted + kAccept + "connection limit of 2 reached: new connections wait\n");
}

TEST(ServerLimits, AConnectionOverTheLimitOfItsAddressIsClosedAtOnce)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).with_env("TRACKER_MAX_PER_SOURCE", "2"));
    Client first(server.port()), second(server.port());
    ASSERT_TRUE(served(first, 1));
    ASSERT_TRUE(served(second, 1));

    Client third(server.port());
    ASSERT_TRUE(third.connected());
    EXPECT_TRUE(third.wait_closed(kWaitMs));
    ASSERT_TRUE(server.wait_for_stdout(kAccept, kWaitMs, 4));
    EXPECT_NE(tracker::scrub_peer_names(server.stdout_text())
                  .find("Incoming connection accepted from <name>[127.0.0.1]\n"
                        "connection from 127.0.0.1 closed: 2 connections from that address already\n" +
                        std::string(kAccept)),
              std::string::npos)
        << server.stdout_text();

    // Another address has a limit of its own.
    Client elsewhere(server.port(), "127.0.0.2");
    ASSERT_TRUE(elsewhere.connected());
    EXPECT_TRUE(served(elsewhere, 1));

    // Once a connection of the address has ended, it has room again.
    first.close();
    ASSERT_TRUE(wait_children(server, 2));
    Client again(server.port());
    EXPECT_TRUE(served(again, 1));
}

// A storm arrives while the parent is busy: it takes everything queued before
// it forks. Connections taken together still count against their address,
// and each child holds its own tracker's socket and none of the others',
// or a tracker would not see its connection end with its child.
TEST(ServerLimits, ConnectionsTakenInOneBurstCountAgainstTheirAddressAndEachChildHoldsOnlyItsOwn)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).with_env("TRACKER_MAX_PER_SOURCE", "4"));
    ASSERT_TRUE(server.wait_for_stdout(kAccept));
    ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 6; i++)
        clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_EQ(kill(server.pid(), SIGCONT), 0);

    size_t served_count = 0, closed_count = 0;
    for (auto &c : clients) {
        ASSERT_TRUE(c->connected());
        if (served(*c, 1))
            served_count++;
        else if (c->wait_closed(kWaitMs))
            closed_count++;
    }
    EXPECT_EQ(served_count, 4u);
    EXPECT_EQ(closed_count, 2u);
    EXPECT_TRUE(server.wait_for_stdout("connection from 127.0.0.1 closed: 4 connections from that address already\n",
                                       kWaitMs, 2));

    std::vector<pid_t> children = server.children();
    ASSERT_EQ(children.size(), 4u);
    for (pid_t child : children) {
        size_t sockets = 0;
        std::string dir = "/proc/" + std::to_string(child) + "/fd";
        for (const auto &entry : std::filesystem::directory_iterator(dir)) {
            std::error_code ec;
            std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
            sockets += target.rfind("socket:", 0) == 0;
        }
        EXPECT_EQ(sockets, 1u) << "child " << child;
    }

    // Each tracker sees its own connection end with its child, whatever its
    // neighbours in the burst do.
    ASSERT_EQ(kill(children.front(), SIGKILL), 0);
    size_t closed_after = 0;
    for (auto &c : clients)
        closed_after += c->wait_closed(kQuietMs);
    EXPECT_EQ(closed_after, closed_count + 1);
}

TEST(ServerLimits, AConnectionThatDoesNotLogInInTimeIsEnded)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).frozen(kStart));
    Client silent(server.port());
    ASSERT_TRUE(silent.connected());
    ASSERT_TRUE(server.wait_for_child_waiting());
    Client tracker_in(server.port());
    ASSERT_TRUE(logs_in(server, tracker_in, kImei, kStart));

    server.freeze_clock(kStart + 120);
    EXPECT_FALSE(silent.wait_closed(kQuietMs));
    server.freeze_clock(kStart + 121);
    EXPECT_TRUE(silent.wait_closed(kWaitMs));
    EXPECT_TRUE(server.wait_for_stdout("client did not log in in time\n"));
    // A tracker that logged in keeps the idle limit alone.
    EXPECT_TRUE(served(tracker_in, 2));
    EXPECT_EQ(server.stdout_text().find("client timed out"), std::string::npos);
}

TEST(ServerLimits, OnlyListedIMEIsLogInAndTheListIsReadAgainOnSighup)
{
    AllowListFile allowed;
    allowed.write("# depot north\n0123456789abcdef\n");
    ServerProcess server(ServerOptions().with_server_host(kHost).with_env("TRACKER_ALLOWED_IMEIS", allowed.path()));
    int64_t now = time(nullptr);
    Client listed(server.port());
    ASSERT_TRUE(logs_in(server, listed, kImei, now));

    Client unlisted(server.port());
    ASSERT_TRUE(unlisted.send(tracker::login_packet(kOther, 1)));
    EXPECT_EQ(tracker::to_hex(unlisted.read_for(kWaitMs)), "") << "answered with nothing, then closed";
    EXPECT_TRUE(server.wait_for_stdout(std::string("login refused for IMEI ") + kOther + "\n"));
    for (const char *suffix : {".log.txt", ".gps.txt", ".event.txt", ".command-output.txt", ".status.txt"})
        EXPECT_FALSE(server.file_exists(std::string(kOther) + suffix)) << suffix;

    allowed.write("0123456789ABCDEF\nfedcba9876543210\n");
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.wait_for_stdout("reloaded 2 allowed IMEIs from " + allowed.path() + "\n"));
    Client added(server.port());
    EXPECT_TRUE(logs_in(server, added, kOther, now));

    // A file that cannot be read keeps the list in force.
    unlink(allowed.path().c_str());
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    EXPECT_TRUE(server.wait_for_stderr("cannot read TRACKER_ALLOWED_IMEIS file " + allowed.path() +
                                       ": No such file or directory; the old list stays\n"));
    Client still(server.port());
    EXPECT_TRUE(logs_in(server, still, kOther, now));
    // A newer connection of the same IMEI: it replaces the older one.
    EXPECT_TRUE(server.wait_for_stdout("replaced by a newer connection of the same IMEI\n"));

    // Taken off the list again: new logins are refused, connections logged
    // in already go on.
    allowed.write(std::string(kImei) + "\n");
    ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
    ASSERT_TRUE(server.wait_for_stdout("reloaded 1 allowed IMEIs from " + allowed.path() + "\n"));
    Client refused(server.port());
    ASSERT_TRUE(refused.send(tracker::login_packet(kOther, 1)));
    EXPECT_EQ(tracker::to_hex(refused.read_for(kWaitMs)), "");
    EXPECT_TRUE(served(still, 2));
    EXPECT_TRUE(served(listed, 2));
    EXPECT_FALSE(server.wait_exit(0).has_value());
}

TEST(ServerLimits, AFailedForkIsSaidOnTheConsoleCountedAndTheServerAcceptsOn)
{
    if (getuid() != 0)
        GTEST_SKIP() << "running the server as a user of its own under a process limit needs root";
    // A user of the test's own, so no other process counts against its
    // limit of one process: the server itself. Every fork then fails.
    const uid_t uid = 61000 + static_cast<uid_t>(getpid() % 2000);
    ServerProcess server(ServerOptions()
                             .with_server_host(kHost)
                             .with_env("TRACKER_RESOLVE_NAMES", "0")
                             .preparing_dir([](const std::string &dir) { chmod(dir.c_str(), 0777); })
                             .before_exec_run([uid] {
                                 struct rlimit one = {1, 1};
                                 return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 &&
                                        setresuid(uid, uid, uid) == 0 && setrlimit(RLIMIT_NPROC, &one) == 0;
                             }));
    {
        Client first(server.port());
        ASSERT_TRUE(first.connected());
        EXPECT_EQ(tracker::to_hex(first.read_for(kWaitMs)), "") << "closed without a byte";
    }
    EXPECT_TRUE(server.wait_for_stdout(
        "cannot start a process for a connection: Resource temporarily unavailable; connection closed (1 so far)\n"));
    // The server accepts on; a second failure within the second is counted
    // in the next line said.
    Client second(server.port());
    ASSERT_TRUE(second.connected());
    EXPECT_TRUE(server.wait_for_stdout("SO_KEEPALIVE set on socket\n", kWaitMs, 2));
    EXPECT_FALSE(server.wait_exit(0).has_value());
}

TEST(ServerLimits, SighupWithoutAnAllowListLeavesTheServerAndItsConnectionsServing)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    Client client(server.port());
    ASSERT_TRUE(served(client, 1));
    // The whole group, as a hang-up of a terminal would send it.
    ASSERT_EQ(kill(-server.leader(), SIGHUP), 0);
    ASSERT_TRUE(server.wait_for_stdout("SIGHUP received: nothing to reload\n"));
    EXPECT_TRUE(served(client, 2));
    Client next(server.port());
    EXPECT_TRUE(served(next, 1));
    EXPECT_FALSE(server.wait_exit(0).has_value());
    EXPECT_EQ(server.stderr_text().find("SIGHUP"), std::string::npos);
}

TEST(ServerLimits, SettingTheWallClockEndsNoConnectionAndAsksForNoStatus)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).frozen(kStart));
    Client client(server.port());
    ASSERT_TRUE(logs_in(server, client, kImei, kStart));

    for (int64_t t : {kStart + 86400, kStart - 86400}) {
        SCOPED_TRACE("wall clock set to " + std::to_string(t));
        server.step_wall_clock(t);
        EXPECT_EQ(tracker::to_hex(client.read_for(kQuietMs)), "");
        EXPECT_TRUE(served(client, 2));
    }
    // Time passes: 301 s of it ask for a status, and none ends the line.
    server.freeze_clock(kStart + 301);
    EXPECT_EQ(client.read_exactly(status_request().size(), kWaitMs), status_request());
    EXPECT_EQ(server.stdout_text().find("client timed out"), std::string::npos);
}
