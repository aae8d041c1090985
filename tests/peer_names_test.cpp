// Peers' names looked up beside the accept loop: answers kept for a while,
// and a look-up that hangs holding back no other peer.
#include "peer_names.h"
#include "unit_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kPatientWaitMs = 10000;  // answers that come at once are never missed on a loaded machine
constexpr int kShortWaitMs = 20;
constexpr const char *kName = "van-12.fleet.example";

uint32_t address(const char *dotted)
{
    uint32_t a = 0;
    inet_pton(AF_INET, dotted, &a);
    return a;
}

// The name service seen by the look-up thread: 127.0.0.5 has a name, no
// other address has one, and every look-up hangs while held.
struct FakeNameService {
    std::mutex lock;
    std::condition_variable released;
    bool held = false;
    std::vector<uint32_t> asked;
};
FakeNameService g_service;

bool fake_resolve(uint32_t addr, char *name, size_t size)
{
    std::unique_lock<std::mutex> guard(g_service.lock);
    g_service.asked.push_back(addr);
    g_service.released.wait(guard, [] { return !g_service.held; });
    if (addr != address("127.0.0.5"))
        return false;
    snprintf(name, size, "%s", kName);
    return true;
}

class PeerNamesTest : public unit::TempDirTest {
  protected:
    void TearDown() override
    {
        hold(false);
        peer_names_stop();
        std::lock_guard<std::mutex> guard(g_service.lock);
        g_service.asked.clear();
        unit::TempDirTest::TearDown();
    }
    void hold(bool on)
    {
        std::lock_guard<std::mutex> guard(g_service.lock);
        g_service.held = on;
        g_service.released.notify_all();
    }
    std::vector<uint32_t> asked()
    {
        std::lock_guard<std::mutex> guard(g_service.lock);
        return g_service.asked;
    }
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
    EXPECT_EQ(asked().size(), 2u) << "each address asked once";

    unit::set_clock(unit::kTestNow + kNoNameTtl);
    EXPECT_EQ(name_of("127.0.0.6"), "");
    EXPECT_EQ(name_of("127.0.0.5"), kName);
    EXPECT_EQ(asked().size(), 3u) << "only the address without a name is asked again";

    unit::set_clock(unit::kTestNow + kNameTtl);
    EXPECT_EQ(name_of("127.0.0.5"), kName);
    EXPECT_EQ(asked().size(), 4u);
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

    // The late answer is taken at a later accept; until then the thread may
    // still be busy with it.
    std::string late;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (late.empty() && std::chrono::steady_clock::now() < end) {
        late = name_of("127.0.0.5");
        if (late.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(late, kName);
    EXPECT_EQ(asked(), std::vector<uint32_t>{address("127.0.0.5")});
}
