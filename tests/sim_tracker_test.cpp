// SPDX-License-Identifier: Apache-2.0
// The simulated tracker's behaviour without sockets: login, answers, reports
// and what is counted as sent; and the deadline heap under it.
#include "sim_packet.h"
#include "sim_timers.h"
#include "sim_tracker.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using tracker::Bytes;
using tracker::from_hex;

namespace {

// Drives one simulated tracker by hand, with no socket and no real clock. The fixture builds the
// route and behaviour, initialises the tracker, and stands in for the connection: receive()
// appends bytes to the input buffer and lets the tracker handle them, queued() and answers() read
// the send queue, and write_all() reports the queue as sent, which is when commands and reports
// are counted. Tests move now_ themselves and set the tracker's state where a connection owner
// would. Most need log_in() first. The last test uses no fixture and checks the deadline heap
// against a plain list.
class SimTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The route is filled first because the tracker is initialised from it, and behaviour_
        // keeps a pointer to the same member.
        sim_route_loop(route_, kSimLoopLat, kSimLoopLon, kSimLoopRadius_m, kSimLoopPoints);
        behaviour_.route = &route_;
        behaviour_.interval_ms = 1000;
        t_ = std::make_unique<SimTracker>();
        sim_tracker_init(*t_, 0x0123456789ABCDEFull, 7, route_);
    }

    // Puts bytes into the tracker's input as a read would and handles them.
    bool receive(const Bytes &bytes)
    {
        EXPECT_LE(t_->in_len + bytes.size(), kSimInSize);
        // EXPECT_LE only records a failure and goes on, so this return is what keeps the copy
        // below inside the buffer.
        if (t_->in_len + bytes.size() > kSimInSize)
            return false;
        memcpy(t_->in + t_->in_len, bytes.data(), bytes.size());
        t_->in_len += bytes.size();
        return sim_tracker_input(*t_, now_, log_, counters_);
    }
    Bytes queued() const { return Bytes(reinterpret_cast<const char *>(t_->out), t_->out_len); }
    // Reports the whole queue as taken by the TCP stack, so whatever was waiting to be counted is
    // counted here.
    void write_all() { sim_tracker_written(*t_, t_->out_len, counters_); }

    // Logs in: the login goes out, the reply comes back.
    void log_in()
    {
        sim_tracker_begin(*t_, log_, counters_);
        write_all();
        // The state is set by hand, here and after the reply, because no connection code runs in
        // these tests.
        t_->state = SimState::logging_in;
        // The reply must repeat serial 1, the login's own. A failed ASSERT leaves only this
        // helper, not the test that called it.
        ASSERT_TRUE(receive(tracker::short_packet(0x01, "", 1)));
        t_->state = SimState::online;
        sim_tracker_online(*t_, behaviour_, now_);
    }

    // The text of every answer in the send queue, in order.
    std::vector<std::string> answers() const
    {
        std::vector<std::string> texts;
        Bytes q = queued();
        size_t at = 0;
        SimInbound in{};
        // Walks the queue packet by packet and ends when the rest, possibly nothing, no longer
        // frames as a packet. Packets that are not command responses are stepped over.
        while (sim_frame(reinterpret_cast<const uint8_t *>(q.data()) + at, q.size() - at, in) == SimFrame::packet) {
            if (in.long_form && in.protocol == kProtoCommandResponse)
                texts.emplace_back(reinterpret_cast<const char *>(in.data) + kSimAnswerPreamble,
                                   in.data_len - kSimAnswerPreamble);
            at += in.length;
        }
        return texts;
    }

    SimRoute route_;
    SimBehaviour behaviour_;
    std::unique_ptr<SimTracker> t_;
    SimFaultLog log_;
    SimCounters counters_;
    int64_t now_ = 5000;
};

} // namespace

TEST_F(SimTrackerTest, TheLoginCarriesTheImeiAndOnlyItsOwnReplyLogsIn)
{
    sim_tracker_begin(*t_, log_, counters_);
    EXPECT_EQ(queued(), tracker::login_packet("0123456789ABCDEF", 1));
    write_all();
    t_->state = SimState::logging_in;
    // The reply with serial 2 does not log in, yet it is counted as a reply and not as a fault,
    // which is why two replies and no errors are expected below.
    EXPECT_FALSE(receive(tracker::short_packet(0x01, "", 2)));  // another serial
    EXPECT_TRUE(receive(tracker::short_packet(0x01, "", 1)));
    EXPECT_EQ(counters_.replies, 2u);
    EXPECT_EQ(counters_.errors, 0u);
}

TEST_F(SimTrackerTest, EveryServerCommandIsAnsweredInTheLongForm)
{
    log_in();
    unsigned mv = sim_millivolts(*t_, now_);
    char battery[32];
    // Volts with two decimals, cut and not rounded: 4057 mV gives 4057 / 1000 = 4 and 57 / 10 = 5,
    // so "Battery:4.05V,".
    snprintf(battery, sizeof battery, "Battery:%u.%02uV,", mv / 1000, mv % 1000 / 10);

    std::string longest(245, 'Z');
    // All five commands arrive in one read, with different line ends after the text; the answers
    // below must carry neither CR nor LF and keep the order of the commands.
    receive(tracker::server_command("STATUS#\n") + tracker::server_command("MODE,1,40#") +
            tracker::server_command("SERVER,1,gw.example.net,9000,0#\r\n") + tracker::server_command("WHERE#\n") +
            tracker::server_command(longest));
    std::vector<std::string> texts = answers();
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0].rfind(battery, 0), 0u) << texts[0];
    EXPECT_EQ(texts[1], "MODE,1,40# OK");
    EXPECT_EQ(texts[2], "SERVER,1,gw.example.net,9000,0# OK");
    EXPECT_EQ(texts[3], "WHERE# unknown command");
    // " unknown command" is 16 characters, so the echoed command is cut to leave room for it and
    // the answer is exactly kSimAnswerTextMax long.
    EXPECT_EQ(texts[4], longest.substr(0, kSimAnswerTextMax - 16) + " unknown command");

    // Answered means taken whole by the TCP stack: a part does not count.
    sim_tracker_written(*t_, 10, counters_);
    EXPECT_EQ(counters_.commands, 0u);
    // The first ten bytes end inside the first answer, whose battery text alone is longer than
    // that. Sending the rest completes all five.
    write_all();
    EXPECT_EQ(counters_.commands, 5u);
    EXPECT_EQ(counters_.errors, 0u);
}

TEST_F(SimTrackerTest, TheBatteryRunsDownOverAnHourAndIsChargedAgain)
{
    unsigned first = sim_millivolts(*t_, 0);
    EXPECT_GE(first, kSimMillivoltsLow);
    EXPECT_LE(first, kSimMillivoltsFull);
    EXPECT_EQ(sim_millivolts(*t_, kSimDrainMsPerMillivolt * 601), first);  // one whole cycle later
    unsigned lowest = kSimMillivoltsFull, highest = 0;
    // One reading a minute, 60 in all, may miss the exact turning points, hence the 10 mV of slack
    // on both limits.
    for (int64_t ms = 0; ms < 3600 * 1000; ms += 60 * 1000) {
        lowest = std::min(lowest, sim_millivolts(*t_, ms));
        highest = std::max(highest, sim_millivolts(*t_, ms));
    }
    EXPECT_LE(lowest, kSimMillivoltsLow + 10);
    EXPECT_GE(highest, kSimMillivoltsFull - 10);
}

TEST_F(SimTrackerTest, ReportsComeEveryIntervalWithAStatusPacketNowAndThen)
{
    log_in();
    // The first report falls somewhere within one interval of going online, here from 5000 up to
    // but not including 6000.
    EXPECT_GE(t_->next_report_ms, now_);
    EXPECT_LT(t_->next_report_ms, now_ + behaviour_.interval_ms);

    int locations = 0, statuses = 0, alarms = 0;
    const int reports = 600;
    for (int i = 0; i < reports; i++) {
        // Jumps straight to the deadline, so each report is exactly on time and the next one must
        // be due 1000 ms after it.
        now_ = t_->next_report_ms;
        int64_t due = now_;
        sim_tracker_report(*t_, behaviour_, now_, 1714979289 + i, log_, counters_);
        EXPECT_EQ(t_->next_report_ms, due + behaviour_.interval_ms);
        Bytes q = queued();
        size_t at = 0;
        SimInbound in{};
        while (sim_frame(reinterpret_cast<const uint8_t *>(q.data()) + at, q.size() - at, in) == SimFrame::packet) {
            EXPECT_TRUE(in.intact);
            // Each comparison adds 0 or 1, so one pass over the queue sorts its packets by
            // protocol.
            locations += in.protocol == kProtoMergedLocation;
            statuses += in.protocol == kProtoStatus;
            alarms += in.protocol == kProtoAlarm;
            at += in.length;
        }
        // Nothing may be left behind the last packet: the queue holds whole packets only.
        EXPECT_EQ(at, q.size());
        write_all();
    }
    EXPECT_EQ(locations, reports);
    EXPECT_EQ(counters_.reports, static_cast<uint64_t>(reports));
    EXPECT_EQ(statuses, reports / static_cast<int>(kSimStatusEvery));
    EXPECT_GT(alarms, 0);
    EXPECT_LT(alarms, reports / 10);

    // A tracker that fell behind keeps the pace from now on.
    now_ = t_->next_report_ms + 5 * behaviour_.interval_ms;
    sim_tracker_report(*t_, behaviour_, now_, 1714980000, log_, counters_);
    EXPECT_EQ(t_->next_report_ms, now_ + behaviour_.interval_ms);
}

TEST_F(SimTrackerTest, AFullSendQueueLeavesPacketsOutAndCountsAFault)
{
    log_in();
    int64_t wall = 1714979289;
    // Nothing is written in between, so the queue fills until a packet no longer fits and the
    // first fault ends the loop.
    while (counters_.errors == 0)
        sim_tracker_report(*t_, behaviour_, now_, wall, log_, counters_);
    EXPECT_LE(t_->out_len, kSimOutSize);
    write_all();
    EXPECT_LE(counters_.reports, kSimCountedMax);
    EXPECT_GT(counters_.reports, 0u);
}

TEST_F(SimTrackerTest, StrayBytesAndBrokenPacketsAreFaultsOnce)
{
    log_in();
    Bytes broken = tracker::server_command("STATUS#");
    // Flips one bit and leaves the length as it was, so the broken packet can still be stepped
    // over and the command behind it answered.
    broken[10] = static_cast<char>(broken[10] ^ 1);
    receive("xyz" + broken + tracker::server_command("MODE,1,40#"));
    EXPECT_EQ(counters_.errors, 2u);  // one run of stray bytes, one broken packet
    EXPECT_EQ(answers(), std::vector<std::string>{"MODE,1,40# OK"});
}

TEST_F(SimTrackerTest, APacketLongerThanTheInputBufferIsDroppedAndFramingGoesOn)
{
    log_in();
    // A long-form header announcing 4081 bytes, and filler up to a full buffer.
    Bytes huge = from_hex("79 79 0F F1 21") + Bytes(kSimInSize - 5, '.');
    receive(huge);
    EXPECT_LT(t_->in_len, 5u);  // what is left may still start a packet
    receive(tracker::server_command("MODE,1,40#"));
    EXPECT_EQ(answers(), std::vector<std::string>{"MODE,1,40# OK"});
    EXPECT_EQ(counters_.errors, 1u);
}

TEST(SimTimers, DeadlinesComeOutEarliestFirstAfterAnyMixOfSetsAndClears)
{
    const uint32_t n = 500;
    SimTimers timers;
    sim_timers_init(timers, n);
    // The plain model of the heap: the deadline last set for each id, with later sets replacing
    // earlier ones.
    std::vector<int64_t> want(n, -1);  // -1: not set
    // A fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (int step = 0; step < 5000; step++) {
        uint32_t id = rng() % n;
        if (rng() % 4 == 0) {
            sim_timers_clear(timers, id);
            want[id] = -1;
        } else {
            int64_t at = rng() % 10000;
            sim_timers_set(timers, id, at);
            want[id] = at;
        }
    }
    std::vector<std::pair<int64_t, uint32_t>> expected;
    for (uint32_t id = 0; id < n; id++)
        if (want[id] >= 0)
            expected.emplace_back(want[id], id);
    std::sort(expected.begin(), expected.end());

    EXPECT_EQ(sim_timers_next(timers), expected.front().first);
    uint32_t id = 0;
    // One millisecond before the earliest deadline nothing is due yet.
    EXPECT_FALSE(sim_timers_pop_due(timers, expected.front().first - 1, &id));
    std::vector<int64_t> got;
    // INT64_MAX stands for no deadline, as the last check shows, so one less is late enough to
    // drain every timer.
    while (sim_timers_pop_due(timers, INT64_MAX - 1, &id)) {
        EXPECT_EQ(timers.at[id], want[id]);
        got.push_back(timers.at[id]);
    }
    ASSERT_EQ(got.size(), expected.size());
    // Only the times are compared, because ids that share a deadline may come out in either order.
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], expected[i].first);
    EXPECT_EQ(sim_timers_next(timers), INT64_MAX);
}
