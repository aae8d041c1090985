// SPDX-License-Identifier: Apache-2.0
// The running tracker_server on the addresses of TRACKER_LISTEN: a tracker
// served over IPv6 as over IPv4, "::" taking both families, several
// listening addresses at once, a bad entry refused at start, and the
// per-source limit counting an IPv6 tracker by its /64.
//
// Everything runs over ::1; a machine without an IPv6 loopback skips the
// IPv6 tests and says so.
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;

constexpr int kWaitMs = tracker::kEventWaitMs;
constexpr const char *kImei = "0123456789ABCDEF";
constexpr const char *kHost = "gw.example.net";
const std::string kLocationLine = "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n";

// True when a socket can be bound to ::1, as on any machine with IPv6 on
// its loopback interface.
bool ipv6_loopback()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

#define SKIP_WITHOUT_IPV6()                                                                                          \
    do {                                                                                                             \
        if (!ipv6_loopback())                                                                                        \
            GTEST_SKIP() << "this machine has no IPv6 loopback (::1): enable IPv6 on lo to run the IPv6 tests";      \
    } while (0)

// A tracker that stored a location a moment ago: its login brings the
// reply alone, no setup commands.
bool logs_in(const ServerProcess &server, Client &client, uint16_t serial = 1)
{
    if (!server.file_exists(std::string(kImei) + ".gps.txt"))
        server.place_file(std::string(kImei) + ".gps.txt", "");
    return client.connected() && client.send(tracker::login_packet(kImei, serial)) &&
           client.read_exactly(10, kWaitMs) == tracker::short_packet(0x01, "", serial);
}

std::string accepted(const std::string &address)
{
    return "Incoming connection accepted from <name>[" + address + "]\nSO_KEEPALIVE set on socket\n";
}

// A version 2 PROXY header for a TCP connection over IPv6 from source.
Bytes proxy_v2_tcp6(const char *source, uint16_t port)
{
    static const char kSignature[] = "\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A";
    Bytes h(kSignature, 12);
    h += "\x21\x21";  // version 2, PROXY; AF_INET6, STREAM
    h += Bytes("\x00\x24", 2);  // 36 bytes of addresses and ports follow
    uint8_t addr[16];
    inet_pton(AF_INET6, source, addr);
    h.append(reinterpret_cast<const char *>(addr), 16);
    inet_pton(AF_INET6, "2001:db8:ffff::1", addr);
    h.append(reinterpret_cast<const char *>(addr), 16);
    h += static_cast<char>(port >> 8);
    h += static_cast<char>(port & 0xFF);
    h += Bytes("\x23\x28", 2);  // 9000
    return h;
}

Bytes proxy_v1_tcp6(const char *source, uint16_t port)
{
    return "PROXY TCP6 " + std::string(source) + " 2001:db8:ffff::1 " + std::to_string(port) + " 9000\r\n";
}

} // namespace

TEST(ListeningAddresses, ATrackerOverIPv6LogsInReportsAndReceivesACommandAndAnIPv4OneIsShownAsBefore)
{
    SKIP_WITHOUT_IPV6();
    ServerProcess server(ServerOptions().with_server_host(kHost).with_env("TRACKER_LISTEN", "::").on_real_clock());
    const std::string port = std::to_string(server.port());

    Client v6(server.port(), nullptr, "::1");
    ASSERT_TRUE(logs_in(server, v6));
    ASSERT_TRUE(v6.send(tracker::short_packet(0x12, tracker::location_data(), 2)));
    EXPECT_TRUE(server.wait_for_file(std::string(kImei) + ".gps.txt", kLocationLine));
    server.place_file(std::string(kImei) + ".command.txt", "STATUS#\n");
    const Bytes command = tracker::server_command("STATUS#\n");  // the line as written, its end included
    EXPECT_EQ(v6.read_exactly(command.size(), kWaitMs), command);
    // The presence file, which tracker_fleet and tracker_web read, holds the
    // address in its usual text form.
    EXPECT_TRUE(server.wait_for_file(std::string(kImei) + ".presence", "\naddress=::1\n"))
        << server.read_file(std::string(kImei) + ".presence");

    // An IPv4 tracker reaching "::" is shown exactly as on an IPv4 socket.
    Client v4(server.port());
    ASSERT_TRUE(v4.connected());
    ASSERT_TRUE(server.wait_for_stdout("SO_KEEPALIVE set on socket\n", kWaitMs, 2));
    const std::string console = tracker::scrub_peer_names(server.stdout_text());
    EXPECT_EQ(console.rfind("Listening on :: port " + port + "\nAccepting connections with file descriptor: 3\n" +
                                accepted("::1") + "Accepting connections with file descriptor: 3\n" +
                                accepted("127.0.0.1"),
                            0),
              0u)
        << console;
}

TEST(ListeningAddresses, EveryListedAddressIsServedFromOneParent)
{
    SKIP_WITHOUT_IPV6();
    ServerProcess server(
        ServerOptions().with_server_host(kHost).with_env("TRACKER_LISTEN", "127.0.0.1, ::1").on_real_clock());
    const std::string port = std::to_string(server.port());
    ASSERT_TRUE(server.wait_for_stdout("Listening on ::1 port " + port + "\n"));
    EXPECT_EQ(server.stdout_text().rfind("Listening on 127.0.0.1 port " + port + "\nListening on ::1 port " + port +
                                             "\n",
                                         0),
              0u)
        << server.stdout_text();

    // One tracker on each, both at once, each logged in and answered.
    Client v4(server.port()), v6(server.port(), nullptr, "::1");
    ASSERT_TRUE(logs_in(server, v4, 1));
    ASSERT_TRUE(logs_in(server, v6, 2));
    EXPECT_TRUE(server.wait_for_stdout(accepted("::1").substr(0, 30)));
    const std::string console = tracker::scrub_peer_names(server.stdout_text());
    EXPECT_NE(console.find(accepted("127.0.0.1")), std::string::npos) << console;
    EXPECT_NE(console.find(accepted("::1")), std::string::npos) << console;
    // Nobody listens on the addresses not listed.
    Client elsewhere(server.port(), nullptr, "127.0.0.2");
    EXPECT_FALSE(elsewhere.connected());
}

TEST(ListeningAddresses, ABadEntryStopsTheServerWithOneLineBeforeItListens)
{
    struct Case {
        const char *value;
        const char *line;
    } cases[] = {
        {"[::1]", "TRACKER_LISTEN entry \"[::1]\" is not an IPv4 or IPv6 address (the port is TRACKER_PORT)\n"},
        {"::,127.0.0.1", "TRACKER_LISTEN entries \"::\" and \"127.0.0.1\" overlap\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        ServerProcess server(
            ServerOptions().with_server_host(kHost).with_env("TRACKER_LISTEN", c.value).not_waiting());
        EXPECT_EQ(server.wait_exit(kWaitMs), 1);
        EXPECT_EQ(server.stderr_text(), c.line);
        EXPECT_EQ(server.stdout_text(), "");
    }
}

TEST(ListeningAddresses, ThePerSourceLimitCountsTwoAddressesOfOneSlash64AsOneSource)
{
    SKIP_WITHOUT_IPV6();
    // A balancer on ::1 names each tracker's own address, by either version
    // of the header.
    ServerProcess server(ServerOptions()
                             .with_server_host(kHost)
                             .with_env("TRACKER_LISTEN", "::1")
                             .with_env("TRACKER_PROXY_PROTOCOL", "1")
                             .with_env("TRACKER_PROXY_FROM", "::1/128")
                             .with_env("TRACKER_MAX_PER_SOURCE", "1")
                             .on_real_clock());
    Client first(server.port(), nullptr, "::1");
    ASSERT_TRUE(first.send(proxy_v1_tcp6("2001:db8:0:7::1", 40001)));
    ASSERT_TRUE(logs_in(server, first));

    // Another address of the same /64: the same subscriber, over the limit.
    Client same_prefix(server.port(), nullptr, "::1");
    ASSERT_TRUE(same_prefix.send(proxy_v2_tcp6("2001:db8:0:7:a:b:c:d", 40002)));
    EXPECT_TRUE(same_prefix.wait_closed(kWaitMs));
    EXPECT_TRUE(server.wait_for_stdout("connection from 2001:db8:0:7:a:b:c:d closed: 1 connections from its /64 "
                                       "already\n"))
        << server.stdout_text();

    // The next /64 is another subscriber.
    Client next_prefix(server.port(), nullptr, "::1");
    ASSERT_TRUE(next_prefix.send(proxy_v2_tcp6("2001:db8:0:8::1", 40003)));
    EXPECT_TRUE(logs_in(server, next_prefix, 3));
    const std::string console = tracker::scrub_peer_names(server.stdout_text());
    EXPECT_NE(console.find("Incoming connection accepted from <name>[2001:db8:0:7::1]\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("Incoming connection accepted from <name>[2001:db8:0:8::1]\n"), std::string::npos)
        << console;
}
