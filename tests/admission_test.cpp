// SPDX-License-Identifier: Apache-2.0
// What the parent decides before and at a login: the settings of its limits,
// the listen backlog, the table of live children with their addresses, which
// connections it admits and queues for their children, the waiting room of
// connections that owe a PROXY header, and the allow-list of IMEIs.
#include "admission.h"
#include "allow_list.h"
#include "child_table.h"
#include "proxy_room.h"
#include "server_metrics.h"
#include "sock_server.h"
#include "unit_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Exercises admission, the child table, the header room, the settings and the allow-list by direct
// calls in one process, without starting a server or a child. Socket pairs stand for connections,
// made-up numbers for pids, the environment for configuration and written files for lists. The
// child table, the allow-list and the counters are shared by the whole process: the tests clear
// the first two around their work and read the counters as differences. Many console lines are
// compared whole, so a changed wording has to be changed here too.
const char *const kSettingNames[] = {"TRACKER_PORT", "TRACKER_SERVER_HOST", "TRACKER_BACKLOG",
                                     "TRACKER_RESOLVE_NAMES", "TRACKER_MAX_CONNECTIONS", "TRACKER_MAX_PER_SOURCE",
                                     "TRACKER_LOGIN_TIMEOUT", "TRACKER_ALLOWED_IMEIS", "TRACKER_PROXY_PROTOCOL",
                                     "TRACKER_PROXY_FROM", "TRACKER_LISTEN"};

// Each test starts from an environment without any setting of the server.
class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Values found are kept for TearDown. A setting missing from kSettingNames would leak from
        // the caller's environment into the test of the defaults.
        for (const char *name : kSettingNames) {
            if (const char *v = getenv(name))
                saved_[name] = v;
            unsetenv(name);
        }
    }
    void TearDown() override
    {
        // All names are removed first, since one that a test set but the caller had not would
        // otherwise stay; then the saved ones return.
        for (const char *name : kSettingNames)
            unsetenv(name);
        for (const auto &[name, value] : saved_)
            setenv(name.c_str(), value.c_str(), 1);
    }
    std::map<std::string, std::string> saved_;
};

uint32_t address(const char *dotted)
{
    // inet_pton writes network byte order, so on a little-endian machine the number differs from
    // the address read as one integer. Text that is no IPv4 address leaves 0.
    uint32_t a = 0;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

// Points into bytes, which must outlive the use. The temporary in permits lasts until its full
// expression ends, and that covers the call.
const uint8_t *packed(const tracker::Bytes &bytes) { return reinterpret_cast<const uint8_t *>(bytes.data()); }

// The list in force outlives a test object, so TearDown drops it; otherwise the next test would
// start with this one's IMEIs.
class AllowListTest : public unit::TempDirTest {
  protected:
    void TearDown() override
    {
        allow_list_clear();
        unit::TempDirTest::TearDown();
    }
    bool load(const std::string &content)
    {
        // The bare file name appears in the messages the tests expect, so it cannot be changed
        // here alone.
        unit::write_file("allowed", content);
        return allow_list_load("allowed", err_, sizeof err_);
    }
    bool permits(const char *hex) { return allow_list_permits(packed(tracker::from_hex(hex))); }
    char err_[512] = "";
};

ProxyAddress proxy_address(int family, const char *text, uint16_t port = 0)
{
    ProxyAddress a;
    a.family = family;
    inet_pton(family, text, a.addr);
    a.port = port;
    return a;
}

std::string address_text(const ProxyAddress &a)
{
    char text[kProxyAddressTextMax];
    proxy_address_text(a, text, sizeof text);
    return text;
}

// What f prints on standard output.
template <typename F>
std::string console(F f)
{
    ::testing::internal::CaptureStdout();
    // GoogleTest captures standard output once at a time, so f must not call console itself.
    f();
    return ::testing::internal::GetCapturedStdout();
}

// The counter runs on across tests, so callers take a value before their work and compare the
// difference.
uint64_t refusals(Refusal r) { return server_counters().refused[static_cast<size_t>(r)]; }

// Connections as the parent takes them: our end goes to the code under test,
// the tracker's end stays here and tells whether ours was closed.
class AdmissionTest : public ::testing::Test {
  protected:
    // Entries left by another test would count against the limits tested here.
    void SetUp() override { child_table_clear(); }
    void TearDown() override
    {
        // Only the tracker's ends are closed here. Ours belong to the code under test or to the
        // test that took them from a queue, and closing one twice could hit a descriptor number
        // that has been reused since.
        for (const End &e : ends_)
            close(e.tracker);
        child_table_clear();
    }
    // Our end of connection number ends_.size().
    int connect()
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // The position in ends_ is the connection's number, so a test that connects once per case
        // can pass the case index to tracker and closed.
        ends_.push_back({sv[0], sv[1]});
        return sv[0];
    }
    int tracker(size_t i) const { return ends_[i].tracker; }
    // True when our end of connection i has been closed: with bytes unread
    // in it, the tracker's end learns so as a reset.
    bool closed(size_t i) const
    {
        char byte;
        // Without waiting, an open connection with nothing to read gives -1 and EAGAIN, which
        // counts as not closed.
        ssize_t n = recv(ends_[i].tracker, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

  private:
    struct End {
        int ours;
        int tracker;
    };
    std::vector<End> ends_;
};

} // namespace

// Walks one Admission through a sequence of loads, because at_limit carries over from step to step
// and decides whether a line is printed. Each step brings the child table to the wanted size
// before asking.
TEST_F(AdmissionTest, TheTotalCountsEveryConnectionOnItsWayAndIsSaidOnceWhenReachedAndOnceWhenLeft)
{
    Admission a;
    a.total = 3;
    const uint64_t reached_before = server_counters().limit_reached;
    struct Step {
        size_t children;  // live children and connections queued for one
        size_t waiting;   // connections waiting for their PROXY header
        bool open;
        const char *line;
    };
    // Children and waiting headers add up: 2 and 1 reach the limit of 3 just as 3 and 0 or 0 and 3
    // do.
    const Step steps[] = {
        {0, 0, true, ""},
        {2, 0, true, ""},
        {2, 1, false, "connection limit of 3 reached: new connections wait\n"},
        {3, 0, false, ""},  // still reached: said once
        {2, 0, true, "below the connection limit of 3 again: accepting\n"},
        {2, 0, true, ""},
        {0, 3, false, "connection limit of 3 reached: new connections wait\n"},
    };
    std::vector<pid_t> live;
    pid_t next_pid = 100;
    for (const Step &s : steps) {
        SCOPED_TRACE(std::to_string(s.children) + " children, " + std::to_string(s.waiting) + " waiting");
        // Pids are invented and not reused, so an add cannot fail as a duplicate.
        while (live.size() < s.children) {
            ASSERT_TRUE(child_table_add(next_pid, address("192.0.2.1")));
            live.push_back(next_pid++);
        }
        while (live.size() > s.children) {
            ASSERT_TRUE(child_table_remove(live.back()));
            live.pop_back();
        }
        bool open = false;
        // The output is compared on every step, with an empty text where nothing may be printed.
        EXPECT_EQ(console([&] { open = admission_open(a, s.waiting); }), s.line);
        EXPECT_EQ(open, s.open);
        EXPECT_EQ(a.at_limit, !s.open);
    }
    // The third and the seventh step reach the limit; the fourth stays at it and is not counted
    // again.
    EXPECT_EQ(server_counters().limit_reached - reached_before, 2u);
}

// Admits nine connections under a limit of two per source, drains the ring in order, then settles
// one entry as a forked child and one as a failed fork.
TEST_F(AdmissionTest, AConnectionOverTheLimitOfItsAddressIsClosedAndTheOthersQueueInOrderForTheirChildren)
{
    Admitted ring[8];
    Admission a;
    a.per_source = 2;
    a.ring = ring;
    // Eight places for the six that pass, so no refusal here comes from a full ring.
    a.capacity = 8;
    struct Case {
        ProxyAddress peer;
        bool queued;
        const char *lines;
    };
    const char *const kKept = "SO_KEEPALIVE set on socket\n";
    const char *const kOverLimit = " closed: 2 connections from that address already\n";
    const char *const kOverLimitOf64 = " closed: 2 connections from its /64 already\n";
    // The order matters: a third connection is refused because the two before it from the same
    // source are counted already.
    const Case cases[] = {
        {proxy_address(AF_INET, "192.0.2.1", 40001), true, kKept},
        {proxy_address(AF_INET, "192.0.2.1", 40002), true, kKept},
        {proxy_address(AF_INET, "192.0.2.1", 40003), false, kOverLimit},
        // The same tracker, named by an IPv6 header in the mapped form.
        {proxy_address(AF_INET6, "::ffff:192.0.2.1", 40004), false, kOverLimit},
        {proxy_address(AF_INET6, "2001:db8::1", 40005), true, kKept},
        // An IPv6 tracker counts by its /64: another address of it is the
        // same subscriber, another /64 another one.
        {proxy_address(AF_INET6, "2001:db8::ffff:2", 40006), true, kKept},
        {proxy_address(AF_INET6, "2001:db8::3", 40007), false, kOverLimitOf64},
        {proxy_address(AF_INET6, "2001:db8:0:1::1", 40008), true, kKept},
        {proxy_address(AF_INET, "192.0.2.2", 40009), true, kKept},
    };
    const uint64_t refused_before = refusals(Refusal::per_source_limit);
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        const std::string text = address_text(c.peer);
        SCOPED_TRACE(text);
        const int fd = connect();
        // No name helper runs here: every peer is shown without a name.
        std::string expected = "Incoming connection accepted from [" + text + "]\n" +
                               (c.queued ? std::string(c.lines) : "connection from " + text + c.lines);
        EXPECT_EQ(console([&] { admit(a, Arrival{fd, c.peer}); }), expected);
        // Refused means closed at once, queued means still open.
        EXPECT_EQ(closed(i), !c.queued);
    }
    // These are cases 2, 3 and 6, counting from 0.
    EXPECT_EQ(refusals(Refusal::per_source_limit) - refused_before, 3u);
    EXPECT_EQ(child_table_count(), 6u) << "counted from their admission on";

    std::vector<Admitted> queued;
    Admitted next;
    // Draining takes the entries out of the ring but not out of the child table, which still
    // counts them below.
    while (admission_next(a, next))
        queued.push_back(next);
    ASSERT_EQ(queued.size(), 6u);
    // Indices into cases of the six accepted ones; the gaps are the refused cases.
    const size_t order[] = {0, 1, 4, 5, 7, 8};
    for (size_t k = 0; k < queued.size(); k++) {
        const Case &c = cases[order[k]];
        SCOPED_TRACE(address_text(c.peer));
        EXPECT_FALSE(closed(order[k]));
        EXPECT_EQ(address_text(queued[k].peer), address_text(c.peer));
        EXPECT_EQ(queued[k].peer.port, c.peer.port) << "the port goes on to the presence file";
        // socketpair made the descriptor blocking, so admission has to have set the flag.
        EXPECT_NE(fcntl(queued[k].fd, F_GETFL) & O_NONBLOCK, 0);
        // The entry carries the key it was counted under, so that a failed fork can give back a
        // place of the same source.
        EXPECT_EQ(memcmp(queued[k].source.bytes, source_key_of(c.peer).bytes, sizeof queued[k].source.bytes), 0);
    }

    // A child forked for one: counted under its pid. A fork that failed:
    // counted no more.
    admission_forked(a, queued[0], 10, 0);
    admission_forked(a, queued[1], -1, EAGAIN);
    EXPECT_EQ(a.fork_failures, 1u);
    // Two were counted for this address: the first now stands under pid 10, and the second was
    // given back.
    EXPECT_EQ(child_table_from(address("192.0.2.1")), 1u);
    EXPECT_EQ(child_table_count(), 5u);
    // Removal takes the pid alone; the table knows which source to lower, and the address goes
    // back to 0.
    EXPECT_TRUE(child_table_remove(10));
    EXPECT_EQ(child_table_from(address("192.0.2.1")), 0u);
    for (const Admitted &q : queued)
        close(q.fd);
}

// Follows a ring of three places through its wrap. Connections are numbered in the order they are
// made, so the fifth, which finds no place, is asked about as closed(4).
TEST_F(AdmissionTest, TheRingKeepsAPlaceForEachWaitingHeaderAndItsOrderAcrossItsEnd)
{
    Admitted ring[3];
    Admission a;
    a.ring = ring;
    a.capacity = 3;
    const ProxyAddress peer = proxy_address(AF_INET, "192.0.2.1");
    // The printed lines are swallowed, as the test above compares them. The descriptor number is
    // returned even when admit has closed it.
    auto admit_one = [&] {
        int fd = connect();
        console([&] { admit(a, Arrival{fd, peer}); });
        return fd;
    };
    auto next_fd = [&] {
        Admitted next;
        // -1 stands for an empty ring, as no open descriptor has that value.
        return admission_next(a, next) ? next.fd : -1;
    };
    // A connection waiting for its header needs its place once it has one.
    EXPECT_TRUE(admission_has_room(a, 2));
    // Nothing is queued yet, but three waiting headers already claim the three places.
    EXPECT_FALSE(admission_has_room(a, 3));
    const int first = admit_one(), second = admit_one();
    EXPECT_TRUE(admission_has_room(a, 0));
    // Two queued and one waiting fill the ring.
    EXPECT_FALSE(admission_has_room(a, 1));
    EXPECT_EQ(next_fd(), first);
    const int third = admit_one(), fourth = admit_one();  // the fourth takes the first's place
    // second, third and fourth are queued now, so there is no place even without a waiting header.
    EXPECT_FALSE(admission_has_room(a, 0));
    admit_one();
    EXPECT_TRUE(closed(4)) << "no place: closed, never overwriting a queued one";
    // first has left the ring and is still counted, which makes four with the three queued.
    EXPECT_EQ(child_table_count(), 4u) << "the closed one is not counted";
    EXPECT_EQ(next_fd(), second);
    EXPECT_EQ(next_fd(), third);
    EXPECT_EQ(next_fd(), fourth);
    EXPECT_EQ(next_fd(), -1);
    for (int fd : {first, second, third, fourth})
        close(fd);
}

// Sends one opening per case through a room of two places, then uses the half header left over to
// test the full room and the timeout. Every connection comes from the balancer's address until a
// header names another one.
TEST_F(AdmissionTest, TheWaitingRoomHandsOnATrackerWhoseHeaderIsWholeAndClosesEveryOtherConnection)
{
    ProxyFromList senders;
    char err[256];
    ASSERT_TRUE(proxy_from_parse("127.0.0.1", senders, err, sizeof err)) << err;
    ProxyRoom room;
    room.max = 2;
    room.senders = &senders;
    const ProxyAddress balancer = proxy_address(AF_INET, "127.0.0.1", 50000);
    const uint64_t bad_headers_before = refusals(Refusal::proxy_header);
    const uint64_t strangers_before = refusals(Refusal::proxy_from);
    // The wait finds which places have bytes or an end.
    auto wake = [&] {
        struct pollfd fds[kHeaderWaitMax];
        size_t n = proxy_room_poll_fds(room, fds);
        // A timeout of 0 is enough, because the bytes or the shutdown are already in the local
        // socket when wake is called.
        poll(fds, n, 0);
        return proxy_room_woken(room, fds);
    };

    struct Case {
        const char *why;
        std::string sent;     // by the balancer
        bool then_closed;     // the balancer closes its side after it
        const char *tracker;  // the address handed on; null: none
        const char *line;     // on the console
    };
    // The half header must come last: it stays in the room, while the cases before it leave the
    // room empty, as the count of 1 after each entry requires.
    const Case cases[] = {
        {"a whole header and the tracker's first bytes", "PROXY TCP4 192.0.2.9 10.0.0.1 40000 9000\r\nxx", false,
         "192.0.2.9", ""},
        {"a header that names no address", "PROXY UNKNOWN\r\n", false, "127.0.0.1", ""},
        {"no header at all", "GET / HTTP/1.0\r\n", false, nullptr,
         "connection from 127.0.0.1 closed: no PROXY header\n"},
        {"an end within the header", "PROXY TCP4 192", true, nullptr,
         "connection from 127.0.0.1 ended before a whole PROXY header\n"},
        {"half a header, for now", "PROXY TCP4 192", false, nullptr, ""},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.why);
        const int fd = connect();
        EXPECT_EQ(console([&] { proxy_room_enter(room, Arrival{fd, balancer}, 1000); }), "");
        ASSERT_EQ(room.count, 1u);
        ASSERT_EQ(write(tracker(i), c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        // Only the sending side is shut, so the tracker's end can still see whether ours gets
        // closed.
        if (c.then_closed)
            shutdown(tracker(i), SHUT_WR);
        ASSERT_TRUE(wake());
        Arrival arrival;
        bool handed = false;
        EXPECT_EQ(console([&] { handed = proxy_room_next(room, arrival); }), c.line);
        EXPECT_EQ(handed, c.tracker != nullptr);
        if (handed) {
            EXPECT_EQ(arrival.fd, fd);
            EXPECT_EQ(address_text(arrival.peer), c.tracker);
            char rest[8];
            // The room must consume the header and not a byte more. After the first case xx is
            // left; after the second nothing is, and the -1 of an empty socket is read as an empty
            // text.
            ssize_t n = recv(fd, rest, sizeof rest, MSG_DONTWAIT);
            EXPECT_EQ(std::string(rest, n > 0 ? static_cast<size_t>(n) : 0), c.sent.substr(c.sent.find('\n') + 1))
                << "the tracker's own bytes stay queued for its child";
            // Once handed on, the descriptor belongs to the receiver, here the test.
            close(fd);
        }
        EXPECT_FALSE(proxy_room_next(room, arrival)) << "nothing more to read";
        if (!handed) {
            // The cases with a console line are refusals and must be closed; the half header has
            // none and stays open.
            EXPECT_EQ(closed(i), c.line[0] != '\0');
        }
    }
    // One for the missing header and one for the end within a header.
    EXPECT_EQ(refusals(Refusal::proxy_header) - bad_headers_before, 2u);

    // The half header waits; with a second connection the room is full.
    EXPECT_EQ(room.count, 1u);
    // This is connection 5; the half header is connection 4 and entered at 1000.
    const int last = connect();
    proxy_room_enter(room, Arrival{last, balancer}, 2000);
    EXPECT_FALSE(proxy_room_has_place(room));
    // The earliest entry decides: entered at 1000 with 5 s allowed, it is due at 6000.
    EXPECT_EQ(proxy_room_due(room), 1000 + kProxyHeaderTimeout * 1000);
    EXPECT_EQ(console([&] { proxy_room_expire(room, 5999); }), "");
    // The deadline itself counts as passed, whereas 5999 on the line above does not.
    EXPECT_EQ(console([&] { proxy_room_expire(room, 6000); }),
              "connection from 127.0.0.1 closed: no whole PROXY header within 5 s\n");
    EXPECT_TRUE(closed(4));
    EXPECT_FALSE(closed(5));
    EXPECT_TRUE(proxy_room_has_place(room));
    // With the first gone, the second's own deadline of 7000 is next.
    EXPECT_EQ(proxy_room_due(room), 2000 + kProxyHeaderTimeout * 1000);
    EXPECT_EQ(refusals(Refusal::proxy_header) - bad_headers_before, 3u);

    // A peer that may not send headers takes no place and sends no byte.
    const int stranger = connect();
    // The room has a free place at this point, so the refusal comes from the sender's address
    // alone.
    EXPECT_EQ(console([&] { proxy_room_enter(room, Arrival{stranger, proxy_address(AF_INET, "10.9.9.9")}, 2000); }),
              "connection from 10.9.9.9 closed: not in TRACKER_PROXY_FROM\n");
    EXPECT_TRUE(closed(6));
    EXPECT_EQ(room.count, 1u);
    EXPECT_EQ(refusals(Refusal::proxy_from) - strangers_before, 1u);
    close(last);
}

TEST_F(SettingsTest, LimitsHaveTheirDefaultsWhenUnset)
{
    Settings s;
    char err[256];
    // SetUp has removed every listed setting, so the values read here are the built-in ones.
    ASSERT_TRUE(settings_from_env(s, err, sizeof err)) << err;
    EXPECT_EQ(s.backlog, SOMAXCONN);
    EXPECT_TRUE(s.resolve_names);
    EXPECT_EQ(s.max_connections, 10000);
    EXPECT_EQ(s.max_per_source, 0);
    EXPECT_EQ(s.login_timeout, 120);
    EXPECT_STREQ(s.allowed_imeis, "");
    EXPECT_FALSE(s.proxy_protocol);
    // Asserted rather than expected, since the next line reads the first entry.
    ASSERT_EQ(s.proxy_from.count, 1u);  // 127.0.0.1/32
    EXPECT_EQ(s.proxy_from.nets[0].prefix, 32u);
}

TEST_F(SettingsTest, TheProxyHeaderIsOnOnlyWhenAskedForAndItsSendersAreAList)
{
    struct Case {
        const char *name;
        const char *value;
        bool usable;
    } cases[] = {
        {"TRACKER_PROXY_PROTOCOL", "1", true},
        {"TRACKER_PROXY_PROTOCOL", "yes", false},
        {"TRACKER_PROXY_PROTOCOL", "2", false},
        {"TRACKER_PROXY_FROM", "10.0.0.5, 10.0.1.0/24,2001:db8::/32", true},
        {"TRACKER_PROXY_FROM", "10.0.0.5/8", false},  // bits past the prefix
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // One setting at a time: it is removed at the end of the pass, so a refusal can be due to
        // this case alone.
        setenv(c.name, c.value, 1);
        Settings s;
        char err[256] = "";
        EXPECT_EQ(settings_from_env(s, err, sizeof err), c.usable) << err;
        // A refusal must name its setting, or an operator could not tell which value to correct.
        if (!c.usable)
            EXPECT_NE(std::string(err).find(c.name), std::string::npos) << err;
        else if (std::string(c.name) == "TRACKER_PROXY_PROTOCOL")
            EXPECT_TRUE(s.proxy_protocol);
        else
            EXPECT_EQ(s.proxy_from.count, 3u);
        unsetenv(c.name);
    }
}

TEST_F(SettingsTest, TheListeningAddressesAreIPv4AndIPv6AddressesThatDoNotOverlap)
{
    struct Case {
        const char *value;
        const char *listened;  // the addresses in their usual form, one blank apart; null: refused
        const char *why;       // what the refusal says, after the setting's name
    };
    // Each value is paired with either the list in its usual form or the start of the refusal. The
    // usual form drops blanks, lowers the case and shortens zeros: 2001:DB8:0:0::7 becomes
    // 2001:db8::7.
    const Case cases[] = {
        {"", "0.0.0.0", nullptr},  // unset: every IPv4 interface, as always
        {"::", "::", nullptr},     // IPv6 and IPv4 alike
        {"::1", "::1", nullptr},
        {" 127.0.0.1 , ::1 ", "127.0.0.1 ::1", nullptr},
        {"2001:DB8:0:0::7,192.0.2.7", "2001:db8::7 192.0.2.7", nullptr},
        {"10.0.0.1,10.0.0.2,fd00::1,fd00::2", "10.0.0.1 10.0.0.2 fd00::1 fd00::2", nullptr},
        {"[::1]", nullptr, " entry \"[::1]\" is not an IPv4 or IPv6 address (the port is TRACKER_PORT)"},
        {"127.0.0.1:9000", nullptr, " entry \"127.0.0.1:9000\" is not an IPv4 or IPv6 address"},
        {"localhost", nullptr, " entry \"localhost\" is not"},         // no names: nothing to resolve at start
        {"127.1", nullptr, " entry \"127.1\" is not"},                 // dotted quads only
        {"fe80::1%eth0", nullptr, " entry \"fe80::1%eth0\" is not"},   // no zones
        {"::ffff:192.0.2.7", nullptr, " entry \"::ffff:192.0.2.7\" is an IPv4 address: write it as one"},
        {"127.0.0.1,", nullptr, " has an empty entry"},
        {" ,::1", nullptr, " has an empty entry"},
        // The kernel would refuse the second socket.
        {"::1,::1", nullptr, " entries \"::1\" and \"::1\" overlap"},
        {"::,0.0.0.0", nullptr, " entries \"::\" and \"0.0.0.0\" overlap"},  // "::" holds IPv4 too
        {"127.0.0.1,::", nullptr, " entries \"127.0.0.1\" and \"::\" overlap"},
        {"0.0.0.0,127.0.0.1", nullptr, " entries \"0.0.0.0\" and \"127.0.0.1\" overlap"},
        {"::1,::", nullptr, " entries \"::1\" and \"::\" overlap"},
        {"1.0.0.1,1.0.0.2,1.0.0.3,1.0.0.4,1.0.0.5,1.0.0.6,1.0.0.7,1.0.0.8,1.0.0.9,1.0.0.10,1.0.0.11,1.0.0.12,"
         "1.0.0.13,1.0.0.14,1.0.0.15,1.0.0.16,1.0.0.17",
         nullptr, " holds more than 16 entries"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("TRACKER_LISTEN=") + c.value);
        setenv("TRACKER_LISTEN", c.value, 1);
        Settings s;
        char err[256] = "";
        ASSERT_EQ(settings_from_env(s, err, sizeof err), c.listened != nullptr) << err;
        if (c.listened == nullptr) {
            // rfind with position 0 matches only at the start, so this is a prefix test, and why
            // may stop before the message does, as in the short entries above.
            EXPECT_EQ(std::string(err).rfind(std::string("TRACKER_LISTEN") + c.why, 0), 0u) << err;
            continue;
        }
        // Joined in the order they are stored, which must be the order given.
        std::string listened;
        for (size_t i = 0; i < s.listen.count; i++) {
            if (i > 0)
                listened += ' ';
            listened += s.listen.entries[i].text;
        }
        EXPECT_EQ(listened, c.listened);
    }
    unsetenv("TRACKER_LISTEN");
}

TEST_F(SettingsTest, LimitsAreWholeNumbersInTheirRange)
{
    struct Case {
        const char *name;
        const char *value;
        bool usable;
        // A pointer to member lets one loop check whichever field the case names.
        long Settings::*field;  // null for the two that are no count
        long expected;
    };
    const Case cases[] = {
        {"TRACKER_BACKLOG", "0", true, &Settings::backlog, 0},  // the kernel's cap
        {"TRACKER_BACKLOG", "65535", true, &Settings::backlog, 65535},
        {"TRACKER_MAX_CONNECTIONS", "0", true, &Settings::max_connections, 0},
        {"TRACKER_MAX_CONNECTIONS", "65536", true, &Settings::max_connections, 65536},
        {"TRACKER_MAX_CONNECTIONS", "65537", false, nullptr, 0},  // more than the parent tracks
        {"TRACKER_MAX_PER_SOURCE", "100", true, &Settings::max_per_source, 100},
        {"TRACKER_MAX_PER_SOURCE", "-1", false, nullptr, 0},
        {"TRACKER_MAX_PER_SOURCE", "+5", false, nullptr, 0},  // a sign is no digit
        {"TRACKER_LOGIN_TIMEOUT", "0", true, &Settings::login_timeout, 0},
        {"TRACKER_LOGIN_TIMEOUT", "30", true, &Settings::login_timeout, 30},
        {"TRACKER_LOGIN_TIMEOUT", "2m", false, nullptr, 0},  // seconds only
        {"TRACKER_LOGIN_TIMEOUT", " 30", false, nullptr, 0},
        {"TRACKER_RESOLVE_NAMES", "0", true, nullptr, 0},
        {"TRACKER_RESOLVE_NAMES", "no", false, nullptr, 0},
        {"TRACKER_RESOLVE_NAMES", "2", false, nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        setenv(c.name, c.value, 1);
        Settings s;
        char err[256] = "";
        EXPECT_EQ(settings_from_env(s, err, sizeof err), c.usable) << err;
        // The usable case without a field is TRACKER_RESOLVE_NAMES=0, so the last branch expects
        // names to be off.
        if (!c.usable)
            EXPECT_NE(std::string(err).find(c.name), std::string::npos) << err;
        else if (c.field != nullptr)
            EXPECT_EQ(s.*c.field, c.expected);
        else
            EXPECT_FALSE(s.resolve_names);
        unsetenv(c.name);
    }
}

TEST(ListenBacklog, IsTheSettingCappedByTheKernel)
{
    // The first argument is the setting, the second the kernel's cap, and the smaller one wins:
    // 100 stays 100, and 10000 becomes 4096. Zero is special on either side, as two of the lines
    // below show.
    EXPECT_EQ(listen_backlog(SOMAXCONN, 4096), 4096);
    EXPECT_EQ(listen_backlog(100, 4096), 100);
    EXPECT_EQ(listen_backlog(10000, 4096), 4096);
    EXPECT_EQ(listen_backlog(0, 4096), 4096);     // 0: as many as the kernel allows
    EXPECT_EQ(listen_backlog(10000, 128), 128);
    EXPECT_EQ(listen_backlog(10000, 0), SOMAXCONN);  // the kernel's cap unknown
}

TEST(ChildTable, CountsLiveChildrenPerAddressThroughAnyOrderOfEnds)
{
    child_table_clear();
    // The table filled to nearly its capacity, where probe runs are long,
    // then children ending and starting in a random order, checked against
    // a plain map: every removal must keep every other entry reachable.
    std::mt19937 rng(9);
    // live and per_source are the plain record the table is compared with; the fixed seed above
    // makes a failing run repeatable.
    std::vector<std::pair<pid_t, uint32_t>> live;
    std::map<uint32_t, size_t> per_source;
    auto add = [&](pid_t pid) {
        // At most 300 different addresses, so that many children share a source and the counts go
        // well beyond one.
        uint32_t source = 0x7F000001 + rng() % 300;
        ASSERT_TRUE(child_table_add(pid, source)) << pid;
        live.emplace_back(pid, source);
        per_source[source]++;
    };
    auto remove_any = [&] {
        // The last entry takes the removed one's place in the vector, so a removal costs the same
        // wherever it falls.
        size_t i = rng() % live.size();
        auto [pid, source] = live[i];
        ASSERT_TRUE(child_table_remove(pid)) << pid;
        per_source[source]--;
        live[i] = live.back();
        live.pop_back();
    };
    auto check_counts = [&] {
        ASSERT_EQ(child_table_count(), live.size());
        // Sources whose children have all ended stay in the map with 0, so this also finds a count
        // in the table that failed to fall back.
        for (const auto &[source, n] : per_source)
            ASSERT_EQ(child_table_from(source), n);
    };
    pid_t next_pid = 300;
    // Pids only grow, by 1 to 4 at a time, so none repeats. The 1000 free places leave room for
    // the random rounds to add more than they remove.
    while (live.size() < kChildCapacity - 1000)
        add(next_pid += 1 + static_cast<pid_t>(rng() % 4));
    check_counts();
    for (int round = 1; round <= 40000; round++) {
        if (rng() % 2 == 0)
            add(next_pid += 1 + static_cast<pid_t>(rng() % 4));
        else
            remove_any();
        // A check asks for every source, so it runs once in 5000 rounds, 8 times in all.
        if (round % 5000 == 0)
            check_counts();
    }
    while (!live.empty())
        remove_any();
    check_counts();
    // The newest pid has been removed with the rest, so it must be unknown by now.
    EXPECT_FALSE(child_table_remove(next_pid)) << "an unknown pid";
    ASSERT_TRUE(child_table_add(7, 1));
    // The second add names another source, so the refusal has to rest on the pid alone.
    EXPECT_FALSE(child_table_add(7, 2)) << "a pid recorded twice";
    child_table_clear();
    EXPECT_EQ(child_table_count(), 0u);
    EXPECT_EQ(child_table_from(1), 0u);
}

// The child table's key of an address in text form.
static SourceKey source_key(int family, const char *text)
{
    ProxyAddress a;
    a.family = family;
    inet_pton(family, text, a.addr);
    return source_key_of(a);
}

TEST(ChildTable, CountsAnIPv4AddressAsItsMappedIPv6FormAndApartFromOtherIPv6)
{
    child_table_clear();
    ASSERT_TRUE(child_table_add(2, address("192.0.2.7")));
    ASSERT_TRUE(child_table_add(3, source_key(AF_INET6, "2001:db8::c000:207")));  // the same low bytes
    ASSERT_TRUE(child_table_add(4, source_key(AF_INET6, "2001:db8::c000:207")));
    EXPECT_EQ(child_table_from(source_key(AF_INET, "192.0.2.7")), 1u);
    EXPECT_EQ(child_table_from(source_key(AF_INET6, "::ffff:192.0.2.7")), 1u);
    EXPECT_EQ(child_table_from(source_key(AF_INET6, "2001:db8::c000:207")), 2u);
    // The different third group puts this address into another /64.
    EXPECT_EQ(child_table_from(source_key(AF_INET6, "2001:db8:1::c000:207")), 0u);
    child_table_clear();
}

TEST(ChildTable, CountsAnIPv6SourceByItsSlash64AndAnIPv4SourceByItsWholeAddress)
{
    child_table_clear();
    // This address and the next share their first four groups, 2001:db8:1:2, which are the 64 bits
    // counted.
    ASSERT_TRUE(child_table_add(2, source_key(AF_INET6, "2001:db8:1:2::1")));
    ASSERT_TRUE(child_table_add(3, source_key(AF_INET6, "2001:db8:1:2:a1b2:c3d4:e5f6:789")));  // a privacy address
    ASSERT_TRUE(child_table_add(4, source_key(AF_INET, "192.0.2.1")));
    struct Case {
        int family;
        const char *address;
        size_t counted;
    } cases[] = {
        {AF_INET6, "2001:db8:1:2::", 2},
        {AF_INET6, "2001:db8:1:2:ffff:ffff:ffff:ffff", 2},
        {AF_INET6, "2001:db8:1:3::1", 0},  // the next /64
        {AF_INET6, "2001:db8:1::2", 0},    // the one before
        {AF_INET, "192.0.2.1", 1},
        {AF_INET, "192.0.2.2", 0},  // IPv4 is counted address by address
    };
    for (const Case &c : cases)
        EXPECT_EQ(child_table_from(source_key(c.family, c.address)), c.counted) << c.address;
    // Pids 2 and 3 came from different addresses of one /64, so each removal lowers the same count
    // by one.
    EXPECT_TRUE(child_table_remove(2));
    EXPECT_EQ(child_table_from(source_key(AF_INET6, "2001:db8:1:2::1")), 1u);
    EXPECT_TRUE(child_table_remove(3));
    EXPECT_EQ(child_table_from(source_key(AF_INET6, "2001:db8:1:2::1")), 0u);
    child_table_clear();
}

TEST(ChildTable, AConnectionCountsFromItsAcceptThroughItsChildToItsEnd)
{
    child_table_clear();
    SourceKey a = source_key_ipv4(address("192.0.2.1")), b = source_key_ipv4(address("192.0.2.2"));
    // A reservation counts like a child, although no pid is known yet.
    ASSERT_TRUE(child_table_reserve(a));
    ASSERT_TRUE(child_table_reserve(a));
    ASSERT_TRUE(child_table_reserve(b));
    EXPECT_EQ(child_table_count(), 3u);
    EXPECT_EQ(child_table_from(a), 2u);

    child_table_unreserve(a);  // its fork failed
    // Turns a reservation into a child under its pid, so the total does not rise: three reserved,
    // less the failed fork, leave two.
    ASSERT_TRUE(child_table_add_reserved(10, a));
    ASSERT_TRUE(child_table_add_reserved(11, b));
    EXPECT_FALSE(child_table_add_reserved(10, a)) << "a pid recorded twice";
    EXPECT_EQ(child_table_count(), 2u) << "a child is counted once, from its accept";
    EXPECT_EQ(child_table_from(a), 1u);

    EXPECT_TRUE(child_table_remove(10));
    EXPECT_EQ(child_table_from(a), 0u);
    child_table_unreserve(a);  // nothing reserved: nothing changes
    EXPECT_EQ(child_table_count(), 1u);
    EXPECT_EQ(child_table_from(b), 1u);
    child_table_clear();
}

TEST(ChildTable, RefusesAChildBeyondItsCapacity)
{
    child_table_clear();
    // Fills the table with pids 2 to kChildCapacity + 1, so the next pid is new and can only be
    // refused for lack of a place.
    for (size_t i = 0; i < kChildCapacity; i++)
        ASSERT_TRUE(child_table_add(static_cast<pid_t>(i + 2), address("127.0.0.1")));
    EXPECT_FALSE(child_table_add(static_cast<pid_t>(kChildCapacity + 2), address("127.0.0.1")));
    EXPECT_EQ(child_table_from(address("127.0.0.1")), kChildCapacity);
    // The removal frees a place, and the pid refused before now fits.
    EXPECT_TRUE(child_table_remove(2));
    EXPECT_TRUE(child_table_add(static_cast<pid_t>(kChildCapacity + 2), address("127.0.0.2")));
    EXPECT_EQ(child_table_from(address("127.0.0.2")), 1u);
    child_table_clear();
}

TEST_F(AllowListTest, HoldsTheIMEIsOfTheFileInEitherCaseWithCommentsAndBlanks)
{
    // The lines cover the accepted forms: lower case, blanks or a tab in front, a comment behind
    // the IMEI, and a carriage return before the line end.
    ASSERT_TRUE(load("# trackers of the north depot\n"
                     "0123456789abcdef\n"
                     "\n"
                     "  FEDCBA9876543210  # van 12\r\n"
                     "\t00000000000000AA"))  // no line end at the last line
        << err_;
    // The comment line and the blank line are not counted.
    EXPECT_EQ(allow_list_size(), 3u);
    EXPECT_TRUE(permits("01 23 45 67 89 AB CD EF"));
    EXPECT_TRUE(permits("FE DC BA 98 76 54 32 10"));
    EXPECT_TRUE(permits("00 00 00 00 00 00 00 AA"));
    // Differs from a listed IMEI in the last digit only, so a comparison that stopped short would
    // let it in.
    EXPECT_FALSE(permits("01 23 45 67 89 AB CD EE"));
    EXPECT_FALSE(permits("00 00 00 00 00 00 00 00"));
}

TEST_F(AllowListTest, EveryIMEIMayLogInWhileNoListIsInForce)
{
    // Nothing has been loaded in this test, which is not the same as a loaded list without
    // entries.
    EXPECT_TRUE(permits("01 23 45 67 89 AB CD EF"));
    // Accepted because no list with entries is in force; the same kind of file is refused when
    // there is one.
    ASSERT_TRUE(load("# nobody yet\n"));
    EXPECT_EQ(allow_list_size(), 0u);
    EXPECT_FALSE(permits("01 23 45 67 89 AB CD EF")) << "an empty list allows nobody";
}

TEST_F(AllowListTest, AFileWithAnyOtherLineIsRefusedWholeAndTheOldListStays)
{
    ASSERT_TRUE(load("0123456789ABCDEF\n"));
    struct Case {
        std::string content;
        const char *reason;
        const char *why;
    };
    const Case cases[] = {
        {"0123456789ABCDEF\n0123456789ABCDE\n", "line 2 is not an IMEI", "15 digits"},
        {"0123456789ABCDEF0\n", "line 1 is not an IMEI", "17 digits"},
        {"0123456789ABCDEG\n", "line 1 is not an IMEI", "not a hexadecimal digit"},
        {"01234567 89ABCDEF\n", "line 1 is not an IMEI", "a blank inside"},
        {"0123456789ABCDEF,FEDCBA9876543210\n", "line 1 is not an IMEI", "two on a line"},
        {std::string(300, '1') + "\n", "line 1 is not an IMEI", "a long line without a comment"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(load(c.content));
        EXPECT_NE(std::string(err_).find("cannot read TRACKER_ALLOWED_IMEIS file allowed: "), std::string::npos) << err_;
        EXPECT_NE(std::string(err_).find(c.reason), std::string::npos) << err_;
        EXPECT_EQ(allow_list_size(), 1u);
        EXPECT_TRUE(permits("01 23 45 67 89 AB CD EF"));
    }
    // 300 characters again, as in the refused line of digits, but behind a comment sign.
    ASSERT_TRUE(load("# " + std::string(300, 'x') + "\nFEDCBA9876543210\n")) << "a long comment is fine: " << err_;
    EXPECT_TRUE(permits("FE DC BA 98 76 54 32 10"));

    EXPECT_FALSE(allow_list_load("missing", err_, sizeof err_));
    // The tail is the system's own text for ENOENT, compared in its untranslated form.
    EXPECT_STREQ(err_, "cannot read TRACKER_ALLOWED_IMEIS file missing: No such file or directory");
    EXPECT_TRUE(permits("FE DC BA 98 76 54 32 10"));
}

TEST_F(AllowListTest, AHostileFileAtThePathIsRefusedAtOnceAndTheOldListStays)
{
    ASSERT_TRUE(load("0123456789ABCDEF\n"));
    struct Case {
        const char *why;
        std::function<void(const char *path)> make;
        const char *reason;
    };
    // Each case creates its own kind of file at the path it is given. The text with a NUL inside
    // is built with its length, 16 + 1 + 9 = 26, because it would otherwise end at the NUL.
    const Case cases[] = {
        // Opened for reading, it would hold the parent until someone writes it.
        {"a FIFO", [](const char *p) { ASSERT_EQ(mkfifo(p, 0644), 0); }, "not a regular file"},
        // Never ends: the parent would read it forever.
        {"a symlink to /dev/zero", [](const char *p) { ASSERT_EQ(symlink("/dev/zero", p), 0); },
         "not a regular file"},
        {"a directory", [](const char *p) { ASSERT_EQ(mkdir(p, 0755), 0); }, "not a regular file"},
        // 1 GiB of NUL bytes (sparse): reading it would stall accepts.
        {"a NUL-filled file of 1 GiB",
         [](const char *p) { unit::write_file(p, "");
             // truncate extends the empty file without writing data, so the test stays quick and
             // needs little disk space.
             ASSERT_EQ(truncate(p, 1L << 30), 0); },
         "larger than 4194304 bytes"},
        // Text tools stop at the NUL and would take the IMEI before it.
        {"an IMEI, a NUL and text",
         [](const char *p) { unit::write_file(p, std::string("FEDCBA9876543210\0 not hex\n", 26)); },
         "line 1 is not an IMEI of 16 hexadecimal digits"},
        {"NUL bytes alone", [](const char *p) { unit::write_file(p, std::string(100, '\0')); },
         "line 1 is not an IMEI of 16 hexadecimal digits"},
        // An emptied file would refuse the whole fleet.
        {"no IMEI while the list in force has some", [](const char *p) { unit::write_file(p, "# none\n\n"); },
         "it holds no IMEI"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // The case's index makes each path new, as mkfifo, symlink and mkdir fail on a name that
        // exists.
        const std::string path = std::string("hostile-") + std::to_string(&c - cases);
        c.make(path.c_str());
        EXPECT_FALSE(allow_list_load(path.c_str(), err_, sizeof err_));
        // Compared whole, so a refusal for some other reason does not pass.
        EXPECT_EQ(std::string(err_), "cannot read TRACKER_ALLOWED_IMEIS file " + path + ": " + c.reason);
        EXPECT_EQ(allow_list_size(), 1u);
        EXPECT_TRUE(permits("01 23 45 67 89 AB CD EF"));
        // This is the IMEI in front of the NUL in one of the cases; it must not have been taken
        // in.
        EXPECT_FALSE(permits("FE DC BA 98 76 54 32 10"));
    }
    ASSERT_TRUE(load("# a symlink to a regular file is read\nFEDCBA9876543210\n"));
    // A relative link target is looked up from the link's own directory, which is where load has
    // just written the file.
    ASSERT_EQ(symlink("allowed", "linked"), 0);
    EXPECT_TRUE(allow_list_load("linked", err_, sizeof err_)) << err_;
    EXPECT_TRUE(permits("FE DC BA 98 76 54 32 10"));
}
