// SPDX-License-Identifier: Apache-2.0
// The running tracker_server seen from outside: its console lines, its
// processes and descriptors, its settings, and how connections end.
#include "files.h"
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;

// Starts the real server as a child process and checks it through what an outsider can see: TCP
// replies, standard output and error, /proc, device files and the exit status. A test builds a
// ServerProcess from ServerOptions, usually connects a Client to its port, and uses an answered
// packet or an awaited console line as proof that the server got that far before it looks further.
// The idle-limit tests start the server on a frozen clock and move that clock by hand, so minutes
// of silence cost no real time. The small helpers at the top build packets, read /proc and log a
// device in.
constexpr int kWaitMs = tracker::kEventWaitMs;
constexpr int kQuietMs = 1000;  // how long a connection that must stay open is watched
// Device files take their names from this value, as in 0123456789ABCDEF.gps.txt, so the login
// packet and the placed files must use the same one.
constexpr const char *kImei = "0123456789ABCDEF";
constexpr const char *kHost = "gw.example.net";
constexpr int64_t kStart = 1717200000;  // 2024-06-01T00:00:00Z
// Descriptor 3 is the listening socket. The line appears once at start and again after a
// connection is taken, so after n connections it has been printed n + 1 times.
constexpr const char *kAccept = "Accepting connections with file descriptor: 3\n";
constexpr const char *kTimedOut = "client timed out\n";
constexpr const char *kClosed = "client closed the connection\n";

Bytes status_packet(uint16_t serial) { return tracker::short_packet(0x13, tracker::from_hex("46 06 04 00"), serial); }
// A reply carries no payload, only the protocol number and the serial of the packet it answers. It
// is 10 bytes long, which is why the tests read exactly 10.
Bytes reply(uint8_t protocol, uint16_t serial) { return tracker::short_packet(protocol, "", serial); }
Bytes status_request() { return tracker::from_hex("78 78 11 80 0B 00 00 00 00 53 54 41 54 55 53 23 00 00 73 12 0D 0A"); }

// Gives what a descriptor of another process points at, or an empty string when the link cannot be
// read. Tests take the empty result to mean that the descriptor is closed.
std::string fd_target(pid_t pid, int fd)
{
    char buf[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    // readlink writes no terminating NUL, so the length has to come from its return value.
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Lists the targets of all descriptors a process has open, in directory order. The dot test skips
// the "." and ".." entries; the other names are descriptor numbers.
std::vector<std::string> fd_targets(pid_t pid)
{
    std::vector<std::string> out;
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (dir == nullptr)
        return out;
    while (dirent *e = readdir(dir))
        if (e->d_name[0] != '.')
            out.push_back(fd_target(pid, atoi(e->d_name)));
    closedir(dir);
    return out;
}

// A logged-in connection of a device that reported a moment ago, so its
// login is answered without setup commands.
void log_in(ServerProcess &server, Client &client, int64_t now)
{
    // The file is empty, so its modification time alone says when the device last reported. Both
    // steps must come before the login is sent, because the server's answer depends on them.
    server.place_file(std::string(kImei) + ".gps.txt", "");
    server.set_mtime(std::string(kImei) + ".gps.txt", now);
    // A failed assertion in this helper returns from the helper, not from the test that called it.
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x01, 1));
}

TEST(ServerConsole, ShowsEachConnectionsLinesInOrderOnStandardOutput)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    // The wait counts are running totals over the whole output. For i = 0 the second accept line
    // is awaited and then the first closing line; for i = 1 the third and the second.
    for (size_t i = 0; i < 2; i++) {
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        // The parent prints its next accept line after the fork.
        ASSERT_TRUE(server.wait_for_stdout(kAccept, kWaitMs, i + 2));
        // Closing and waiting for the closing line before the next round keeps the two
        // connections' lines from mixing, so the full text can be compared in one piece.
        client.close();
        ASSERT_TRUE(server.wait_for_stdout(kClosed, kWaitMs, i + 1));
    }
    std::string connection = "Incoming connection accepted from <name>[127.0.0.1]\n"
                             "SO_KEEPALIVE set on socket\n"
                             "Accepting connections with file descriptor: 3\n"
                             "client closed the connection\n";
    EXPECT_EQ(tracker::scrub_peer_names(server.stdout_text()),
              "Listening on 0.0.0.0 port " + std::to_string(server.port()) + "\n" + kAccept + connection + connection);
    EXPECT_EQ(server.stderr_text(), "");
}

TEST(ServerConsole, WithoutNameLookUpsTheAcceptLineShowsNoName)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).with_env("TRACKER_RESOLVE_NAMES", "0"));
    Client client(server.port());
    ASSERT_TRUE(client.send(status_packet(1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 1));
    // With a name, text would stand between "from " and the bracket, so this exact line can only
    // match when none was printed. No scrubbing is needed.
    EXPECT_TRUE(server.wait_for_stdout("Incoming connection accepted from [127.0.0.1]\n"));
}

TEST(ServerConsole, ServesEachConnectionInAChildHoldingItsSocketAsDescriptorFour)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    Client client(server.port());
    // An answered packet shows the child is in its loop.
    ASSERT_TRUE(client.send(status_packet(1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 1));
    ASSERT_TRUE(server.wait_for_stdout(kAccept, kWaitMs, 2));

    std::vector<pid_t> children = server.children();
    ASSERT_EQ(children.size(), 1u);
    // The link of a socket reads "socket:" followed by its inode number, so two equal targets mean
    // the same socket, whichever process or descriptor number holds it.
    std::string listener = fd_target(server.pid(), 3);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(listener.rfind("socket:", 0), 0u) << listener;
    // The parent closes its copy right after the fork, but the child can
    // answer before the parent has run again (and the accept line comes
    // before the fork): the copy must go, not be gone already.
    EXPECT_TRUE(tracker::wait_until([&] { return fd_target(server.pid(), 4).empty(); }))
        << "the parent keeps no accepted socket: " << fd_target(server.pid(), 4);
    std::string accepted = fd_target(children[0], 4);
    EXPECT_EQ(accepted.rfind("socket:", 0), 0u) << accepted;
    // All of the child's descriptors are compared, not just number 3, so a listening socket kept
    // under another number is found as well.
    for (const std::string &target : fd_targets(children[0]))
        EXPECT_NE(target, listener) << "the child holds the listening socket";
}

// A process's command line as ps shows it: up to its first NUL.
std::string shown_name(pid_t pid)
{
    std::string cmdline = tracker::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // When there is no NUL, find returns npos and substr keeps the whole text.
    return cmdline.substr(0, cmdline.find('\0'));
}

// Waits until one of the server's children shows name; the last names seen otherwise.
std::string wait_for_child_named(const ServerProcess &server, const std::string &name)
{
    // Looks again every 20 ms, taking a fresh list of children each time, so a child that is
    // forked or renamed late is still found. On a timeout the result holds the last pass's names
    // in brackets, which differs from the wanted name and shows up in the caller's EXPECT_EQ
    // message.
    std::string seen;
    for (int waited = 0; waited < kWaitMs; waited += 20) {
        seen.clear();
        for (pid_t child : server.children()) {
            std::string shown = shown_name(child);
            if (shown == name)
                return shown;
            seen += "[" + shown + "] ";
        }
        usleep(20 * 1000);
    }
    return seen;
}

TEST(ServerConsole, EachConnectionsProcessShowsItsPeerThenItsImeiWhileTheParentKeepsItsName)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    // Taken before the first connection, to be compared again after a child has renamed itself
    // twice.
    std::string parent = shown_name(server.pid());
    ASSERT_NE(parent.find("tracker_server"), std::string::npos) << parent;

    Client client(server.port());
    ASSERT_TRUE(client.send(status_packet(1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 1));
    EXPECT_EQ(wait_for_child_named(server, "tracker_server: 127.0.0.1"), "tracker_server: 127.0.0.1");

    // The login goes over the same connection, so the same child must change its title from the
    // address alone to the IMEI and the address.
    log_in(server, client, kStart);
    const std::string logged_in = std::string("tracker_server: ") + kImei + " 127.0.0.1";
    EXPECT_EQ(wait_for_child_named(server, logged_in), logged_in);
    EXPECT_EQ(shown_name(server.pid()), parent);
    // pgrep and killall go by the executable's name, which stays.
    std::vector<pid_t> children = server.children();
    // Linux keeps at most 15 characters of this name. tracker_server has 14, so it reads back
    // whole, followed by the newline that /proc adds.
    for (pid_t child : children)
        EXPECT_EQ(tracker::read_file("/proc/" + std::to_string(child) + "/comm"), "tracker_server\n");
}

TEST(ServerConsole, BehindALoadBalancerTheProcessShowsTheTrackersOwnAddress)
{
    // The test itself connects from the loopback address, so the expected address can only have
    // come from the header line.
    struct Case {
        const char *header;
        const char *shown;
    } cases[] = {
        {"PROXY TCP4 203.0.113.7 127.0.0.1 40000 9000\r\n", "tracker_server: 0123456789ABCDEF 203.0.113.7"},
        {"PROXY TCP6 2001:db8::7 ::1 40000 9000\r\n", "tracker_server: 0123456789ABCDEF 2001:db8::7"},
    };
    ServerProcess server(ServerOptions().with_server_host(kHost).with_env("TRACKER_PROXY_PROTOCOL", "1"));
    for (const Case &c : cases) {
        Client client(server.port());
        server.place_file(std::string(kImei) + ".gps.txt", "");
        server.set_mtime(std::string(kImei) + ".gps.txt", kStart);
        // Header and login go out in one send, so the server must take the header off and still
        // handle the bytes right behind it as a packet.
        ASSERT_TRUE(client.send(c.header + tracker::login_packet(kImei, 1)));
        ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x01, 1)) << c.header;
        EXPECT_EQ(wait_for_child_named(server, c.shown), c.shown);
        client.close();
        // The next case starts with no child left over, so the name it waits for belongs to its
        // own connection.
        ASSERT_TRUE(server.wait_no_children()) << c.header;
    }
}

TEST(ServerConsole, SecondServerOnTheSamePortFailsAtBindAndTheFirstServesOn)
{
    ServerProcess first(ServerOptions().with_server_host(kHost));
    std::string port = std::to_string(first.port());
    // This server is expected to end without ever listening, so the constructor must not wait for
    // it to be ready.
    ServerProcess second(ServerOptions().with_port(port).with_server_host(kHost).not_waiting());

    // A failed bind is expected to end with status 0, unlike refused settings, which must give a
    // nonzero one. An empty optional does not equal 0, so a server that is still running fails
    // here too.
    EXPECT_EQ(second.wait_exit(kWaitMs), 0);
    EXPECT_EQ(second.stderr_text(), "Failed to bind server socket on 0.0.0.0:" + port + "\n");
    EXPECT_EQ(second.stdout_text(), "");

    Client client(first.port());
    ASSERT_TRUE(client.send(status_packet(7)));
    EXPECT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 7));
}

TEST(ServerConsole, RestartedServerBindsThePortOfItsPredecessorAtOnce)
{
    // Declared outside the block because the second server needs the port after the first one is
    // gone.
    std::string port;
    {
        ServerProcess first(ServerOptions().with_server_host(kHost));
        port = std::to_string(first.port());
        Client client(first.port());
        ASSERT_TRUE(client.send(status_packet(1)));
        ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 1));
        // The server side closes first, so its end of the connection lingers
        // in TIME_WAIT on the port.
        first.stop();
        // The client is still open here and sees the end arrive, which confirms that the server's
        // side closed first.
        EXPECT_TRUE(client.wait_closed(kWaitMs));
    }
    // Linux refuses to bind a listening socket to a port with connections in TIME_WAIT unless
    // SO_REUSEADDR is set, so this start depends on the server setting it.
    ServerProcess second(ServerOptions().with_port(port).with_server_host(kHost));  // throws unless it listens
    EXPECT_EQ(second.stderr_text(), "");
}

TEST(ServerConsole, UnusableSettingsStopTheServerBeforeItListens)
{
    struct Case {
        const char *variable;
        std::string value;
        const char *why;
    };
    // The last field is used only in the trace of a failing case. The port values sit just outside
    // the accepted range: 65535 is the highest port, so 65536 is the first one too large.
    const Case cases[] = {
        {"TRACKER_PORT", "0", "port 0 would take any port"},
        {"TRACKER_PORT", "65536", "beyond the port range"},
        {"TRACKER_PORT", "-1", "negative"},
        {"TRACKER_PORT", "tracker", "not a number"},
        {"TRACKER_PORT", "90x0", "trailing garbage"},
        {"TRACKER_SERVER_HOST", "gw,example.net", "a comma splits the SERVER command"},
        {"TRACKER_SERVER_HOST", "gw#", "'#' ends the SERVER command early"},
        {"TRACKER_SERVER_HOST", std::string(240, 'h'), "the SERVER command could not carry it"},
        {"TRACKER_MAX_PER_SOURCE", "-1", "a count is not negative"},
        {"TRACKER_LOGIN_TIMEOUT", "2m", "seconds, as a number"},
        {"TRACKER_ALLOWED_IMEIS", "/nonexistent/allowed-imeis", "a missing allow-list would let everyone in"},
        {"TRACKER_PROXY_PROTOCOL", "yes", "on is 1, never a guess"},
        {"TRACKER_PROXY_FROM", "10.0.0.5/8", "a block with bits past its prefix trusts more than meant"},
        {"TRACKER_DIAGNOSTIC_LOG", "Events", "a level is one of three words, as written"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.value + ": " + c.why);
        ServerOptions options = ServerOptions().with_server_host(kHost).not_waiting();
        // Port and host have fields of their own in the options, and the host already holds kHost,
        // so the bad value has to replace it there. Other variables are added to the environment.
        if (std::string(c.variable) == "TRACKER_PORT")
            options.port = c.value;
        else if (std::string(c.variable) == "TRACKER_SERVER_HOST")
            options.server_host = c.value;
        else
            options.with_env(c.variable, c.value);
        ServerProcess server(options);
        std::optional<int> status = server.wait_exit(kWaitMs);
        // The optional is empty when the server has not ended in time, so this check must come
        // before the value is read.
        ASSERT_TRUE(status.has_value());
        EXPECT_NE(*status, 0);
        EXPECT_EQ(server.stdout_text(), "");
        // The message must name the variable at fault, so that whoever starts the server knows
        // which setting to correct.
        EXPECT_NE(server.stderr_text().find(c.variable), std::string::npos) << server.stderr_text();
    }
}

TEST(ServerConsole, MissingServerHostIsReportedOnceAtStart)
{
    ServerProcess server;
    Client client(server.port());
    ASSERT_TRUE(client.send(status_packet(1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 1));
    client.close();
    // The child's closing line is awaited first, so that anything it might add to standard error
    // while serving is counted below.
    ASSERT_TRUE(server.wait_for_stdout(kClosed));

    std::string err = server.stderr_text();
    EXPECT_NE(err.find("TRACKER_SERVER_HOST"), std::string::npos) << err;
    // One line end in total, standing last, means exactly one complete line, even after a
    // connection has been served.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.back(), '\n');
}

TEST(ServerConsole, SilentTrackerIsDroppedWhenMoreThan310SecondsHavePassed)
{
    // Without a login deadline, only the idle limit ends a silent connection.
    ServerProcess server(
        ServerOptions().with_server_host(kHost).frozen(kStart).with_env("TRACKER_LOGIN_TIMEOUT", "0"));
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    // The clock may move only once the child is waiting, so that its silence is counted from
    // kStart and not from a later time.
    ASSERT_TRUE(server.wait_for_child_waiting());

    // At 310 s the tracker is asked for its status; the loop checked the
    // idle limit in the same pass, so had it ended the connection, the end
    // would follow the request at once.
    server.freeze_clock(kStart + 310);
    ASSERT_EQ(client.read_exactly(status_request().size(), kWaitMs), status_request());
    EXPECT_FALSE(client.wait_closed(kQuietMs));
    EXPECT_EQ(server.stdout_text().find(kTimedOut), std::string::npos);

    // 311 is the first whole second beyond the limit of 310.
    server.freeze_clock(kStart + 311);
    EXPECT_TRUE(client.wait_closed(kWaitMs));
    EXPECT_TRUE(server.wait_for_stdout(kTimedOut));
    EXPECT_TRUE(server.wait_no_children());
}

TEST(ServerConsole, OnlyBytesFromTheTrackerPutOffTheIdleLimit)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).frozen(kStart));
    Client client(server.port());
    log_in(server, client, kStart);

    // This packet moves the end of the allowed silence from kStart + 310 to kStart + 510. The
    // steps below test 311, where the old limit would have struck, then 510 and 511 around the new
    // one.
    server.freeze_clock(kStart + 200);
    ASSERT_TRUE(client.send(status_packet(2)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 2));

    // 311 s after the login, 111 s after the last received bytes: the status
    // request goes out and the connection stays.
    server.freeze_clock(kStart + 311);
    ASSERT_EQ(client.read_exactly(status_request().size(), kWaitMs), status_request());
    EXPECT_FALSE(client.wait_closed(kQuietMs));

    // 310 s after the last received bytes, with the status request and now a
    // command sent since: still there.
    server.freeze_clock(kStart + 510);
    server.place_file(std::string(kImei) + ".command.txt", "VERSION#\n");
    Bytes command = tracker::server_command("VERSION#\n");
    // Reading the exact bytes also empties the stream, so the check that follows watches for the
    // end of the connection alone.
    ASSERT_EQ(client.read_exactly(command.size(), kWaitMs), command);
    EXPECT_FALSE(client.wait_closed(kQuietMs));
    EXPECT_EQ(server.stdout_text().find(kTimedOut), std::string::npos);

    server.freeze_clock(kStart + 511);
    EXPECT_TRUE(client.wait_closed(kWaitMs));
    EXPECT_TRUE(server.wait_for_stdout(kTimedOut));
}

TEST(ServerConsole, TrackerThatClosesHasItsLastPacketsHandledFirst)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    Client client(server.port());
    log_in(server, client, time(nullptr));

    // More packets than the loop takes in the passes before it sees the end.
    Bytes packets;
    std::string locations;
    // The seconds stay below 10 because the expected line puts a fixed 0 in front of them. Serials
    // run from 2 to 6, after the login's 1 and before the alarm's 7.
    for (uint8_t second = 1; second <= 5; second++) {
        packets += tracker::short_packet(0x12, tracker::location_data(second), second + 1);
        locations += "2024-05-06T07:08:0" + std::to_string(second) + "Z,44.444443,55.555557,60,197,21,76\n";
    }
    packets += tracker::short_packet(
        0x16, tracker::from_hex("18 05 06 07 08 0A C5 04 C4 B4 00 05 F5 E0 FF 3C 15 4C 00 46 04 03 00"), 7);
    ASSERT_TRUE(client.send(packets));
    client.close();

    // The files are read only after the closing line, which the child is expected to print once it
    // has handled what was still waiting.
    ASSERT_TRUE(server.wait_for_stdout(kClosed));
    // The comparison is exact: five lines in order, and none for the alarm, which belongs in the
    // event file.
    EXPECT_EQ(server.read_file(std::string(kImei) + ".gps.txt"), locations);
    EXPECT_EQ(server.read_file(std::string(kImei) + ".event.txt"),
              "2024-05-06T07:08:10Z,44.444443,55.555557,60,speeding\n");
    EXPECT_EQ(server.stdout_text().find(kTimedOut), std::string::npos);
    EXPECT_TRUE(server.wait_no_children()) << "the ended child is reaped";
}

} // namespace
