// SPDX-License-Identifier: Apache-2.0
// The in-flight ring: an offset moves only past lines whose messages, and all
// before them, are acknowledged, whatever order the acknowledgements come in.
#include "inflight.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<uint64_t> ack(inflight &q, int mid)
{
    std::vector<uint64_t> settled;
    inflight_ack(q, mid, [&](const inflight_entry &e) { settled.push_back(e.end); });
    return settled;
}

TEST(Inflight, AcknowledgementsSettleOnlyTheOldestRun)
{
    inflight q;
    inflight_init(q, 4);
    EXPECT_EQ(inflight_add(q, 0, 0, 10, 7), 1u);
    EXPECT_EQ(inflight_add(q, 0, 0, 20, 8), 2u);
    EXPECT_EQ(inflight_add(q, 1, 0, 5, 9), 3u);
    EXPECT_EQ(inflight_room(q), 1u);

    // The second and third acknowledged first: nothing settles yet.
    EXPECT_TRUE(ack(q, 8).empty());
    EXPECT_TRUE(ack(q, 9).empty());
    // The first then settles all three, oldest first.
    EXPECT_EQ(ack(q, 7), (std::vector<uint64_t>{10, 20, 5}));
    EXPECT_EQ(inflight_room(q), 4u);
    // A repeated or unknown id settles nothing.
    EXPECT_TRUE(ack(q, 7).empty());
    EXPECT_TRUE(ack(q, 12345).empty());
}

TEST(Inflight, RingWrapsAndRefusesWhenFull)
{
    inflight q;
    inflight_init(q, 2);
    for (int round = 0; round < 5; round++) {
        int mid = 2 * round + 1;
        ASSERT_NE(inflight_add(q, 0, 0, 100 * round + 1, mid), 0u);
        ASSERT_NE(inflight_add(q, 0, 0, 100 * round + 2, mid + 1), 0u);
        EXPECT_TRUE(inflight_full(q));
        EXPECT_EQ(inflight_add(q, 0, 0, 0, 99), 0u);
        EXPECT_EQ(ack(q, mid + 1).size(), 0u);
        EXPECT_EQ(ack(q, mid), (std::vector<uint64_t>{100u * round + 1, 100u * round + 2}));
    }
}

TEST(Inflight, SkippedLineSettlesWithTheMessageBeforeIt)
{
    inflight q;
    inflight_init(q, 4);
    uint64_t a = inflight_add(q, 0, 0, 10, 1);
    uint64_t b = inflight_add(q, 0, 0, 20, 2);
    // Lines after b that are no reports end at 35: they settle with b.
    EXPECT_TRUE(inflight_extend(q, b, 35));
    EXPECT_TRUE(ack(q, 2).empty());
    EXPECT_EQ(ack(q, 1), (std::vector<uint64_t>{10, 35}));
    // Once settled, extending is refused: the caller moves the offset itself.
    EXPECT_FALSE(inflight_extend(q, a, 40));
    EXPECT_FALSE(inflight_extend(q, b, 40));
}

} // namespace
