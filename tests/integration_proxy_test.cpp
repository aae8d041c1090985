// SPDX-License-Identifier: Apache-2.0
// The PROXY header on the tracker port: connections refused before a byte of
// them is taken as tracker data, trackers served under their own addresses,
// and, through a real HAProxy, the headers it sends and trackers from two
// addresses served by two gateways behind it.
#include "haproxy_process.h"
#include "proxy_header.h"
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::HaproxyOptions;
using tracker::HaproxyProcess;
using tracker::ServerOptions;
using tracker::ServerProcess;

constexpr int kWaitMs = tracker::kEventWaitMs;
constexpr const char *kHost = "gw.example.net";
const std::string kLocationLine = "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n";

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool wait_readable(int fd, Clock::time_point deadline)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms_left(deadline)) == 1;
}

// A blocking connection to 127.0.0.1:port from the given loopback address,
// as a tracker behind its own address would make it; -1 on failure.
int connect_from(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

uint16_t local_port(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

bool send_all(int fd, const Bytes &bytes) { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size()); }

// Reads until n bytes came, the peer closed, or timeout_ms passed.
Bytes read_exactly(int fd, size_t n, int timeout_ms = kWaitMs)
{
    Bytes got;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (got.size() < n && wait_readable(fd, deadline)) {
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<size_t>(r));
    }
    return got;
}

// Takes a PROXY header off a socket the way an accept path that must never
// block should: look at what has come with MSG_PEEK, then take off the socket
// only the bytes the parser counts as header. Every byte of an unfinished
// header is taken, so the next wait sleeps until more arrives; the tracker's
// own bytes stay queued for whoever serves the connection.
ProxyParse take_header(int fd, int timeout_ms)
{
    uint8_t buf[kProxyHeaderMax];
    size_t have = 0;  // header bytes taken off the socket so far
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (wait_readable(fd, deadline)) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, MSG_PEEK);
        if (n <= 0)
            break;
        ProxyParse r = proxy_header_parse(buf, have + static_cast<size_t>(n));
        if (r.status == ProxyStatus::invalid)
            return r;
        size_t take = r.status == ProxyStatus::complete ? r.header.length - have : static_cast<size_t>(n);
        if (recv(fd, buf + have, take, 0) != static_cast<ssize_t>(take))
            break;
        have += take;
        if (r.status == ProxyStatus::complete)
            return r;
    }
    ProxyParse gone;
    gone.status = ProxyStatus::invalid;
    gone.reason = "no whole header in time";
    return gone;
}

std::string text_of(const ProxyAddress &a)
{
    char text[kProxyAddressTextMax];
    return proxy_address_text(a, text, sizeof text) ? text : "-";
}

// A plain listener on 127.0.0.1 standing in for a gateway.
struct Backend {
    int fd = -1;
    int port = 0;
    Backend()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            throw std::runtime_error("backend listener: " + std::string(strerror(errno)));
        port = ntohs(a.sin_port);
    }
    ~Backend() { close(fd); }
    int accept_one(Clock::time_point deadline) { return wait_readable(fd, deadline) ? accept(fd, nullptr, nullptr) : -1; }
};

struct HeaderVersion {
    const char *server_option;
    int version;
};

class HaproxyHeaders : public ::testing::TestWithParam<HeaderVersion> {};

TEST_P(HaproxyHeaders, CarryTheTrackersAddressAndLeaveItsBytesQueued)
{
    if (tracker::haproxy_path().empty())
        GTEST_SKIP() << "haproxy is not installed (Debian package haproxy; ./test installs it)";
    Backend backend;
    HaproxyOptions options;
    options.backends = {backend.port};
    options.server_options = std::string(GetParam().server_option) + " check check-send-proxy inter 1s";
    HaproxyProcess haproxy(options);

    int tracker = connect_from("127.0.0.2", haproxy.port());
    ASSERT_GE(tracker, 0) << strerror(errno);
    const Bytes login = tracker::login_packet("0123456789ABCDEF", 1);
    ASSERT_TRUE(send_all(tracker, login));

    // Health checks reach the backend too, each with a header of its own;
    // every connection must bring a whole, valid one.
    bool tracker_seen = false, check_seen = false;
    auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!(tracker_seen && check_seen) && Clock::now() < deadline) {
        int fd = backend.accept_one(deadline);
        if (fd < 0)
            break;
        ProxyParse r = take_header(fd, kWaitMs);
        ASSERT_EQ(r.status, ProxyStatus::complete) << r.reason << "\n" << haproxy.config();
        const ProxyHeader &h = r.header;
        EXPECT_EQ(h.version, GetParam().version);
        if (h.family == AF_INET && text_of(h.source) == "127.0.0.2") {
            tracker_seen = true;
            EXPECT_EQ(h.command, ProxyCommand::proxy);
            EXPECT_EQ(h.source.port, local_port(tracker));
            EXPECT_EQ(text_of(h.destination), "127.0.0.1");
            EXPECT_EQ(h.destination.port, haproxy.port());
            EXPECT_EQ(read_exactly(fd, login.size()), login) << "the tracker's bytes follow the header untouched";
        } else {
            // The balancer's own connection: its addresses are the socket's.
            check_seen = true;
            EXPECT_TRUE(h.command == ProxyCommand::local || text_of(h.source) == "127.0.0.1") << text_of(h.source);
        }
        close(fd);
    }
    close(tracker);
    EXPECT_TRUE(tracker_seen) << haproxy.output();
    EXPECT_TRUE(check_seen) << "no health check with a header came within " << kWaitMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(Versions, HaproxyHeaders,
                         ::testing::Values(HeaderVersion{"send-proxy", 1}, HeaderVersion{"send-proxy-v2", 2}),
                         [](const ::testing::TestParamInfo<HeaderVersion> &info) {
                             std::string name(1, 'V');
                             return name.append(std::to_string(info.param.version));
                         });

// True when a console shows a connection accepted from this address (its
// name depends on the machine's hosts file).
bool shows_peer(const std::string &console, const std::string &address)
{
    std::istringstream lines(console);
    const std::string start = "Incoming connection accepted from ", end = "[" + address + "]";
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(start, 0) == 0 && line.size() >= end.size() &&
            line.compare(line.size() - end.size(), end.size(), end) == 0)
            return true;
    return false;
}

TEST(ProxyProtocolThroughHaproxy, TrackersFromTwoAddressesAreServedAndShownWithTheirOwnAddresses)
{
    if (tracker::haproxy_path().empty())
        GTEST_SKIP() << "haproxy is not installed (Debian package haproxy; ./test installs it)";
    // TRACKER_PROXY_FROM keeps its default, 127.0.0.1/32: HAProxy connects
    // to the gateways from there.
    ServerOptions gateway = ServerOptions().with_server_host(kHost).with_env("TRACKER_PROXY_PROTOCOL", "1");
    ServerProcess gw1(gateway), gw2(gateway);
    HaproxyOptions options;
    options.backends = {gw1.port(), gw2.port()};
    HaproxyProcess haproxy(options);

    struct Tracker {
        const char *source;
        const char *imei;
        int fd = -1;
        ~Tracker()
        {
            if (fd >= 0)
                close(fd);
        }
    } trackers[] = {{"127.0.0.2", "0123456789ABCDE2"}, {"127.0.0.3", "0123456789ABCDE3"}};
    for (Tracker &t : trackers) {
        t.fd = connect_from(t.source, haproxy.port());
        ASSERT_GE(t.fd, 0) << strerror(errno);
        ASSERT_TRUE(send_all(t.fd, tracker::login_packet(t.imei, 1)));
        ASSERT_EQ(read_exactly(t.fd, 10), tracker::short_packet(0x01, "", 1)) << t.source;
        ASSERT_TRUE(send_all(t.fd, tracker::short_packet(0x12, tracker::location_data(), 2)));
    }
    // Which gateway takes a tracker is the balancer's choice: find it by the
    // console line, then its data folder must hold the report and the other's not.
    for (const Tracker &t : trackers) {
        SCOPED_TRACE(t.source);
        const std::string gps = std::string(t.imei) + ".gps.txt";
        ServerProcess *took = nullptr, *other = nullptr;
        auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (took == nullptr && Clock::now() < deadline) {
            if (shows_peer(gw1.stdout_text(), t.source))
                took = &gw1, other = &gw2;
            else if (shows_peer(gw2.stdout_text(), t.source))
                took = &gw2, other = &gw1;
            else
                usleep(10000);
        }
        ASSERT_NE(took, nullptr) << "gateway 1:\n" << gw1.stdout_text() << "gateway 2:\n" << gw2.stdout_text();
        EXPECT_TRUE(took->wait_for_file(gps, kLocationLine, kWaitMs));
        EXPECT_FALSE(shows_peer(other->stdout_text(), t.source));
        EXPECT_FALSE(other->file_exists(gps));
    }
}

/* ---- straight over loopback, a test playing the balancer */

constexpr int64_t kStart = 1717200000;  // 2024-06-01T00:00:00Z
const Bytes kSignature("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);

Bytes port_bytes(uint16_t port) { return Bytes{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)}; }

Bytes address_bytes(int family, const char *text)
{
    uint8_t out[16] = {};
    inet_pton(family, text, out);
    return Bytes(reinterpret_cast<const char *>(out), family == AF_INET ? 4 : 16);
}

// A version 2 header: version and command, family and transport, the block.
Bytes v2(uint8_t ver_cmd, uint8_t family, const Bytes &block)
{
    return kSignature + static_cast<char>(ver_cmd) + static_cast<char>(family) +
           port_bytes(static_cast<uint16_t>(block.size())) + block;
}

Bytes v2_tcp(int family, const char *source, const char *destination)
{
    return v2(0x21, family == AF_INET ? 0x11 : 0x21,
              address_bytes(family, source) + address_bytes(family, destination) + port_bytes(40000) + port_bytes(9000));
}

// A server that requires the header, on a clock standing still until a test
// moves it, without name look-ups (the accept lines show no names).
ServerOptions behind_balancer()
{
    return ServerOptions()
        .with_server_host(kHost)
        .frozen(kStart)
        .with_env("TRACKER_PROXY_PROTOCOL", "1")
        .with_env("TRACKER_RESOLVE_NAMES", "0");
}

struct Refused {
    const char *what;
    const char *source;    // the peer's loopback address
    Bytes sent;
    bool close_after;      // the peer closes once it has sent
    bool silent;           // the peer then says nothing past the header's deadline
    const char *line;      // after "connection from "
};

// Every way a connection fails to bring a header, on one server: each is
// closed with its line, and none of its bytes, a whole login among them, is
// taken as tracker data.
TEST(ProxyProtocol, ConnectionsWithoutAWholeValidHeaderFromATrustedPeerAreClosedUnread)
{
    const Bytes login = tracker::login_packet("0123456789ABCDEF", 1);
    const Refused cases[] = {
        // The silent one first: every later line shows the parent had
        // accepted it, on the clock as it stood, before the clock moves.
        {"partial, then silent", "127.0.0.1", v2_tcp(AF_INET, "203.0.113.7", "127.0.0.1").substr(0, 20), false, true,
         "127.0.0.1 closed: no whole PROXY header within 5 s"},
        {"no header", "127.0.0.1", login, false, false, "127.0.0.1 closed: no PROXY header"},
        {"malformed v1", "127.0.0.1", "PROXY TCP4 203.0.113.300 127.0.0.1 40000 9000\r\n" + login, false, false,
         "127.0.0.1 closed: v1 address is not a valid address of its family"},
        {"malformed v2", "127.0.0.1", kSignature + "\x11\x11" + port_bytes(12) + Bytes(12, '\0') + login, false, false,
         "127.0.0.1 closed: v2 version is not 2"},
        {"partial, then closed", "127.0.0.1", "PROXY TCP4 203.0.113.7 ", true, false,
         "127.0.0.1 ended before a whole PROXY header"},
        {"valid, from a peer not trusted", "127.0.0.2", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 9000\r\n" + login,
         false, false, "127.0.0.2 closed: not in TRACKER_PROXY_FROM"},
    };
    ServerProcess server(behind_balancer());
    std::vector<std::unique_ptr<Client>> open;
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.what);
        auto client = std::make_unique<Client>(server.port(), c.source);
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send(c.sent));
        if (c.close_after)
            client->close();
        if (!c.silent) {
            ASSERT_TRUE(server.wait_for_stdout("connection from " + std::string(c.line) + "\n")) << server.stdout_text();
            if (!c.close_after) {
                EXPECT_TRUE(client->wait_closed(kWaitMs));
            }
        }
        open.push_back(std::move(client));
    }
    // A tracker served meanwhile: its child must hold no copy of the
    // connection still waiting, or that one would outlive its closing.
    Client tracker(server.port());
    ASSERT_TRUE(tracker.send("PROXY TCP4 203.0.113.9 127.0.0.1 40000 9000\r\n" + tracker::login_packet("0123456789ABCDE9", 1)));
    ASSERT_EQ(tracker.read_exactly(10, kWaitMs), tracker::short_packet(0x01, "", 1));
    EXPECT_EQ(server.stdout_text().find("connection from 127.0.0.1 closed: no whole"), std::string::npos)
        << "closed before its deadline";
    server.freeze_clock(kStart + kProxyHeaderTimeout + 1);
    for (const Refused &c : cases)
        if (c.silent) {
            SCOPED_TRACE(c.what);
            EXPECT_TRUE(server.wait_for_stdout("connection from " + std::string(c.line) + "\n")) << server.stdout_text();
            EXPECT_TRUE(open.front()->wait_closed(kWaitMs));
        }
    EXPECT_EQ(server.stdout_text().find("Incoming connection accepted from [127.0.0.1]"), std::string::npos)
        << server.stdout_text();
    EXPECT_EQ(server.children().size(), 1u) << "only the tracker's";
    EXPECT_FALSE(server.file_exists("0123456789ABCDEF.log.txt")) << "a refused connection's login was served";
}

struct Served {
    const char *what;
    Bytes header;
    size_t first_part;  // header bytes sent before a pause; the rest with the login
    const char *shown;  // the address in the accept line
};

// Whatever the header, the tracker's own bytes sent with it reach the child,
// which answers the login; the accept line shows the tracker's address, or
// the balancer's for a header that carries none.
TEST(ProxyProtocol, BytesAfterTheHeaderReachTheTrackersConnection)
{
    const Served cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.7 127.0.0.1 40000 9000\r\n", 0, "203.0.113.7"},
        {"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40000 9000\r\n", 0, "2001:db8::7"},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", 0, "127.0.0.1"},
        {"v2 TCP4 in two parts", v2_tcp(AF_INET, "203.0.113.8", "127.0.0.1"), 14, "203.0.113.8"},
        {"v2 TCP6", v2_tcp(AF_INET6, "2001:db8::8", "2001:db8::1"), 0, "2001:db8::8"},
        {"v2 LOCAL", v2(0x20, 0x00, ""), 0, "127.0.0.1"},
    };
    ServerProcess server(behind_balancer());
    int n = 0;
    for (const Served &c : cases) {
        SCOPED_TRACE(c.what);
        std::string imei = "01234567890000" + std::to_string(10 + n++);
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        if (c.first_part > 0) {
            ASSERT_TRUE(client.send(c.header.substr(0, c.first_part)));
            usleep(50000);  // lets the first part arrive on its own
        }
        ASSERT_TRUE(client.send(c.header.substr(c.first_part) + tracker::login_packet(imei, 1)));
        EXPECT_EQ(client.read_exactly(10, kWaitMs), tracker::short_packet(0x01, "", 1));
        EXPECT_TRUE(server.wait_for_stdout("Incoming connection accepted from [" + std::string(c.shown) +
                                           "]\nSO_KEEPALIVE set on socket\n"))
            << server.stdout_text();
        // The parent writes the accept line and the keep-alive line one at a
        // time; the next case waits for this child's end, whose own line
        // could otherwise fall between them.
        client.close();
        ASSERT_TRUE(server.wait_no_children());
    }
}

// The parent waits on its own descriptors and one per waiting header; a
// wait on more than the open-file limit allows fails at once, so a limit
// below that must shrink the table, not leave the parent spinning.
TEST(ProxyProtocol, ALowOpenFileLimitShrinksTheHeaderTableAndTooLowAOneStopsTheServer)
{
    auto open_files = [](rlim_t n) {
        return [n] {
            struct rlimit rl = {n, n};
            return setrlimit(RLIMIT_NOFILE, &rl) == 0;
        };
    };
    {
        ServerProcess server(behind_balancer().before_exec_run(open_files(64)));
        Client client(server.port());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("PROXY TCP4 203.0.113.7 127.0.0.1 40000 9000\r\n" +
                                tracker::login_packet("0123456789ABCDEF", 1)));
        EXPECT_EQ(client.read_exactly(10, kWaitMs), tracker::short_packet(0x01, "", 1));
    }
    ServerProcess low(behind_balancer().before_exec_run(open_files(12)).not_waiting());
    EXPECT_EQ(low.wait_exit(kWaitMs), 1);
    EXPECT_EQ(low.stderr_text(), "open-file limit of 12 is too low for TRACKER_PROXY_PROTOCOL=1: at least 13 needed\n");
    EXPECT_EQ(low.stdout_text(), "");
}

// The per-source limit counts the tracker's address from the header, not the
// balancer's that every connection shares.
TEST(ProxyProtocol, ThePerSourceLimitCountsTheTrackersOwnAddress)
{
    ServerProcess server(behind_balancer().with_env("TRACKER_MAX_PER_SOURCE", "1"));
    auto header = [](const char *source) {
        return "PROXY TCP4 " + std::string(source) + " 127.0.0.1 40000 9000\r\n";
    };
    Client first(server.port());
    ASSERT_TRUE(first.send(header("203.0.113.7") + tracker::login_packet("0123456789ABCDE1", 1)));
    ASSERT_EQ(first.read_exactly(10, kWaitMs), tracker::short_packet(0x01, "", 1));

    Client same(server.port());
    ASSERT_TRUE(same.send(header("203.0.113.7") + tracker::login_packet("0123456789ABCDE2", 1)));
    EXPECT_TRUE(same.wait_closed(kWaitMs));
    EXPECT_TRUE(server.wait_for_stdout("Incoming connection accepted from [203.0.113.7]\n"
                                       "connection from 203.0.113.7 closed: 1 connections from that address already\n"))
        << server.stdout_text();

    Client other(server.port());
    ASSERT_TRUE(other.send(header("203.0.113.8") + tracker::login_packet("0123456789ABCDE3", 1)));
    EXPECT_EQ(other.read_exactly(10, kWaitMs), tracker::short_packet(0x01, "", 1));
    EXPECT_FALSE(server.file_exists("0123456789ABCDE2.log.txt"));
}

} // namespace
