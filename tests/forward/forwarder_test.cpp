// SPDX-License-Identifier: Apache-2.0
// The minute's progress line, word for word: operators grep for it.
#include "forwarder.h"

#include <gtest/gtest.h>

namespace {

TEST(Progress, LineGivesTheMinutesCountsAndTheBacklog)
{
    forward_counts minute;
    minute.sent = 1200;
    minute.acked = 1180;
    minute.skipped = 2;
    ::testing::internal::CaptureStdout();
    forward_progress_line(minute, 123456, 7);
    forward_progress_line(forward_counts{}, 0, 0);
    fflush(stdout);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Last minute: 1200 messages sent, 1180 acknowledged, 2 lines skipped; backlog 123456 bytes in 7 files\n"
              "Last minute: 0 messages sent, 0 acknowledged, 0 lines skipped; backlog 0 bytes in 0 files\n");
}

} // namespace
