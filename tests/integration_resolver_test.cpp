// SPDX-License-Identifier: Apache-2.0
// The running tracker_server with a name service that does not answer: the
// reverse look-up of one peer holds back no other tracker.
//
// The server runs in a private mount namespace (unshare) whose
// /etc/resolv.conf names a loopback DNS server that this test plays: it
// receives the query and keeps it unanswered for as long as it likes. Its
// /etc/nsswitch.conf sends host look-ups to the hosts file and then DNS, and
// its /etc/hosts knows 127.0.0.1 alone, so the peer 127.0.0.6 is looked up in
// DNS. Where mount namespaces are not permitted, or port 53 of a loopback
// address cannot be bound, the test is skipped and says why.
#include "files.h"
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;

constexpr int kWaitMs = tracker::kEventWaitMs;
// The resolver gives up after this many seconds; the second tracker must be
// served well before, while the query is still unanswered.
constexpr int kResolverTimeout = 30;
constexpr int kReplyWaitMs = 20000;
constexpr const char *kHost = "gw.example.net";
constexpr const char *kUnnamedPeer = "127.0.0.6";
constexpr const char *kLateName = "van-6.fleet.example";
const char *const kDnsAddresses[] = {"127.0.0.153", "127.0.0.154", "127.0.0.155"};

// The DNS server that the namespace's resolver asks: a UDP socket on port 53.
class SilentDnsServer {
  public:
    SilentDnsServer()
    {
        for (const char *address : kDnsAddresses) {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(53);
            inet_pton(AF_INET, address, &addr.sin_addr);
            if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
                address_ = address;
                return;
            }
            if (fd_ >= 0)
                close(fd_);
            fd_ = -1;
        }
    }
    ~SilentDnsServer()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    bool bound() const { return fd_ >= 0; }
    const std::string &address() const { return address_; }

    // Waits for one query; false when none came within timeout_ms.
    bool receive_query(int timeout_ms)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0)
            return false;
        char buf[512];
        from_len_ = sizeof from_;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from_), &from_len_);
        if (n < 12)
            return false;
        query_.assign(buf, static_cast<size_t>(n));
        return true;
    }
    // True when another query is waiting, say a retry of the first.
    bool query_waiting()
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    // Answers the query received with one PTR record naming name.
    bool answer_with(const std::string &name)
    {
        size_t question_end = 12;
        while (question_end < query_.size() && query_[question_end] != 0)
            question_end += static_cast<unsigned char>(query_[question_end]) + 1;
        question_end += 1 + 4;  // the root label, the type and the class
        if (question_end > query_.size())
            return false;
        Bytes answer = query_.substr(0, 2);                                // the query's id
        answer += tracker::from_hex("81 80 00 01 00 01 00 00 00 00");      // a response, one question, one answer
        answer += query_.substr(12, question_end - 12);
        Bytes rdata;
        size_t start = 0;
        for (size_t dot = name.find('.'); start <= name.size(); dot = name.find('.', start)) {
            if (dot == std::string::npos)
                dot = name.size();
            rdata.push_back(static_cast<char>(dot - start));
            rdata += name.substr(start, dot - start);
            start = dot + 1;
        }
        rdata.push_back('\0');
        answer += tracker::from_hex("C0 0C 00 0C 00 01 00 00 00 3C");  // the question's name, PTR, IN, 60 s
        answer.push_back(static_cast<char>(rdata.size() >> 8));
        answer.push_back(static_cast<char>(rdata.size() & 0xFF));
        answer += rdata;
        return sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr *>(&from_), from_len_) ==
               static_cast<ssize_t>(answer.size());
    }

  private:
    int fd_ = -1;
    std::string address_;
    Bytes query_;
    sockaddr_in from_{};
    socklen_t from_len_ = 0;
};

// The files bound over /etc in the server's namespace, in a directory of
// their own.
class NamespaceFiles {
  public:
    explicit NamespaceFiles(const std::string &dns_address)
    {
        std::string templ = (std::filesystem::temp_directory_path() / "tracker-ns-XXXXXX").string();
        if (mkdtemp(templ.data()) == nullptr)
            return;
        dir_ = templ;
        tracker::write_file(resolv(), "nameserver " + dns_address + "\noptions timeout:" +
                                          std::to_string(kResolverTimeout) + " attempts:1\n");
        tracker::write_file(nsswitch(), "hosts: files dns\n");
        tracker::write_file(hosts(), "127.0.0.1 localhost\n");
    }
    ~NamespaceFiles()
    {
        std::error_code ec;
        if (!dir_.empty())
            std::filesystem::remove_all(dir_, ec);
    }
    std::string resolv() const { return dir_ + "/resolv.conf"; }
    std::string nsswitch() const { return dir_ + "/nsswitch.conf"; }
    std::string hosts() const { return dir_ + "/hosts"; }

    // The words that start a program in a private mount namespace with these
    // files in place; the program follows as the last word.
    std::vector<std::string> prefix() const
    {
        return {"unshare", "--mount", "--fork", "sh", "-c",
                "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/nsswitch.conf && "
                "mount --bind \"$3\" /etc/hosts && exec \"$4\"",
                "sh", resolv(), nsswitch(), hosts()};
    }

  private:
    std::string dir_;
};

// Why the namespace cannot be set up here, or empty when it can.
std::string namespace_unavailable(const NamespaceFiles &files)
{
    if (tracker::file_exists("/var/run/nscd/socket"))
        return "nscd runs here and would answer instead of the resolver";
    std::string probe;
    for (const std::string &word : files.prefix())
        probe += "'" + word + "' ";
    probe += "true >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0)
        return "a private mount namespace with bind mounts over /etc (unshare -m) is not permitted";
    return "";
}

} // namespace

TEST(ServerNameLookUp, AHungResolverHoldsBackNoOtherTracker)
{
    SilentDnsServer dns;
    if (!dns.bound())
        GTEST_SKIP() << "port 53 of a loopback address cannot be bound here, so no resolver can be played";
    NamespaceFiles files(dns.address());
    std::string why = namespace_unavailable(files);
    if (!why.empty())
        GTEST_SKIP() << why;

    ServerProcess server(ServerOptions().with_server_host(kHost).with_prefix(files.prefix()).on_real_clock());

    // 1. A peer without a name connects, and its look-up reaches the resolver.
    Client unnamed(server.port(), kUnnamedPeer);
    ASSERT_TRUE(unnamed.connected());
    ASSERT_TRUE(dns.receive_query(kWaitMs)) << "the look-up of " << kUnnamedPeer << " did not reach DNS";
    EXPECT_TRUE(server.wait_for_stdout(std::string("Incoming connection accepted from [") + kUnnamedPeer + "]\n"));

    // 2. Another tracker is served while that query is unanswered.
    Client other(server.port());
    ASSERT_TRUE(other.send(tracker::login_packet("0123456789ABCDEF", 1)));
    EXPECT_EQ(other.read_exactly(10, kReplyWaitMs), tracker::short_packet(0x01, "", 1));
    EXPECT_FALSE(dns.query_waiting()) << "the resolver gave up and asked again: the order is not shown";

    // 3. The answer comes late; the parent keeps it for the peer's next
    // connection, taken at an accept after it arrived.
    ASSERT_TRUE(dns.answer_with(kLateName));
    std::string named = std::string("Incoming connection accepted from ") + kLateName + "[" + kUnnamedPeer + "]\n";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    for (int attempt = 0; server.stdout_text().find(named) == std::string::npos &&
                          std::chrono::steady_clock::now() < give_up;
         attempt++) {
        Client again(server.port(), kUnnamedPeer);
        ASSERT_TRUE(again.connected());
        server.wait_for_stdout("SO_KEEPALIVE set on socket\n", kWaitMs, static_cast<size_t>(attempt) + 3);
        usleep(20000);
    }
    EXPECT_NE(server.stdout_text().find(named), std::string::npos) << server.stdout_text();
}
