// SPDX-License-Identifier: Apache-2.0
// Peers' names looked up by a helper process beside the accept loop: answers
// kept for a while, a look-up that hangs holding back no other peer, and a
// helper that ends started again.
#include "peer_names.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr int kPatientWaitMs = 30000;  // answers that come at once are never missed on a loaded machine
constexpr int kShortWaitMs = 20;
constexpr const char *kName = "van-12.fleet.example";
constexpr const char *kHeld = "held";    // while this file exists, every look-up hangs
constexpr const char *kAsked = "asked";  // the addresses asked for, one a line

constexpr const char *kName6 = "van-13.fleet.example";

// An IPv4 or IPv6 address from its text, with a port that no look-up heeds.
ProxyAddress address(const char *text)
{
    ProxyAddress a;
    a.family = strchr(text, ':') != nullptr ? AF_INET6 : AF_INET;
    inet_pton(a.family, text, a.addr);
    a.port = 40000;
    return a;
}

// The name service as the helper process sees it, steered through files of
// the test's directory: 127.0.0.5 and 2001:db8::5 have names, no other
// address has one, a look-up of 127.0.0.9 ends the helper, and every look-up
// hangs while the file kHeld exists.
bool fake_resolve(const ProxyAddress &addr, char *name, size_t size)
{
    char dotted[INET6_ADDRSTRLEN];
    proxy_address_text(addr, dotted, sizeof dotted);
    int fd = open(kAsked, O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::string line = std::string(dotted) + "\n";
    if (fd >= 0 && write(fd, line.data(), line.size()) < 0)
        _exit(2);
    close(fd);
    while (access(kHeld, F_OK) == 0)
        usleep(1000);
    if (strcmp(dotted, "127.0.0.9") == 0)
        _exit(3);
    if (strcmp(dotted, "2001:db8::5") == 0)
        snprintf(name, size, "%s", kName6);
    else if (strcmp(dotted, "127.0.0.5") == 0)
        snprintf(name, size, "%s", kName);
    else
        return false;
    return true;
}

class PeerNamesTest : public unit::TempDirTest {
  protected:
    void TearDown() override
    {
        unlink(kHeld);
        peer_names_stop();
        unit::TempDirTest::TearDown();
    }
    static void hold(bool on)
    {
        if (on)
            unit::write_file(kHeld, "");
        else
            unlink(kHeld);
    }
    static std::string asked() { return unit::read_file(kAsked); }
    static std::string name_of(const char *dotted)
    {
        char name[kNameMax];
        peer_name(address(dotted), name, sizeof name);
        return name;
    }
};

} // namespace

TEST_F(PeerNamesTest, AnswersWithAndWithoutANameAreKeptForTheirTime)
{
    ASSERT_TRUE(peer_names_start(fake_resolve, kPatientWaitMs));
    EXPECT_EQ(name_of("127.0.0.5"), kName);
    EXPECT_EQ(name_of("127.0.0.6"), "");
    EXPECT_EQ(name_of("127.0.0.5"), kName);
    EXPECT_EQ(name_of("127.0.0.6"), "");
    EXPECT_EQ(asked(), "127.0.0.5\n127.0.0.6\n") << "each address asked once";

    unit::set_clock(unit::kTestNow + kNoNameTtl);
    EXPECT_EQ(name_of("127.0.0.6"), "");
    EXPECT_EQ(name_of("127.0.0.5"), kName);
    EXPECT_EQ(asked(), "127.0.0.5\n127.0.0.6\n127.0.0.6\n") << "only the address without a name is asked again";

    unit::set_clock(unit::kTestNow + kNameTtl);
    EXPECT_EQ(name_of("127.0.0.5"), kName);
    EXPECT_EQ(asked(), "127.0.0.5\n127.0.0.6\n127.0.0.6\n127.0.0.5\n");
}

TEST_F(PeerNamesTest, AnIPv6PeerIsLookedUpAndKeptApartFromAnIPv4PeerOfTheSameLowBytes)
{
    ASSERT_TRUE(peer_names_start(fake_resolve, kPatientWaitMs));
    struct Case {
        const char *address;
        const char *name;
    } cases[] = {
        {"2001:db8::5", kName6},
        {"2001:db8::6", ""},
        {"2001:db8::7f00:5", ""},  // the IPv4 peer's bytes at the end of an IPv6 address
        {"127.0.0.5", kName},
        {"2001:db8::5", kName6},  // from the cache
    };
    for (const Case &c : cases)
        EXPECT_EQ(name_of(c.address), c.name) << c.address;
    EXPECT_EQ(asked(), "2001:db8::5\n2001:db8::6\n2001:db8::7f00:5\n127.0.0.5\n");
}

TEST_F(PeerNamesTest, AHangingLookUpHoldsBackNoOtherPeerAndItsLateAnswerIsKept)
{
    ASSERT_TRUE(peer_names_start(fake_resolve, kShortWaitMs));
    hold(true);
    EXPECT_EQ(name_of("127.0.0.5"), "") << "no answer within the wait";
    // While that look-up is unanswered, other peers are not even asked for.
    EXPECT_EQ(name_of("127.0.0.7"), "");
    EXPECT_EQ(name_of("127.0.0.8"), "");
    hold(false);

    // The late answer is taken at a later accept; until then the helper may
    // still be busy with it.
    std::string late;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatientWaitMs);
    while (late.empty() && std::chrono::steady_clock::now() < end) {
        late = name_of("127.0.0.5");
        if (late.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(late, kName);
    EXPECT_EQ(asked(), "127.0.0.5\n");
}

TEST_F(PeerNamesTest, AHelperThatEndsIsStartedAgainAMinuteLater)
{
    ASSERT_TRUE(peer_names_start(fake_resolve, kPatientWaitMs));
    EXPECT_EQ(name_of("127.0.0.9"), "") << "the helper ends during this look-up";
    EXPECT_EQ(name_of("127.0.0.5"), "") << "not started again at once";
    unit::set_clock(unit::kTestNow + kNameRestartDelay);
    EXPECT_EQ(name_of("127.0.0.5"), kName);
    EXPECT_EQ(asked(), "127.0.0.9\n127.0.0.5\n");
}
