// SPDX-License-Identifier: Apache-2.0
// The command watch without signals: the parent's table says which children
// each event wakes, and the child's side says when a look is due.
#include "command_channel.h"
#include "command_watch_table.h"
#include "unit_support.h"
#include "device_names.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

const ImeiKey kA = 0x0123456789ABCDEFULL;
const ImeiKey kB = 0x0000000000000001ULL;

WakeList sorted(WakeList w)
{
    std::sort(w.begin(), w.end());
    return w;
}

TEST(CommandWatchTable, ImeisAreTheSixteenDigitsOfTheFileNames)
{
    ImeiKey key = 0;
    ASSERT_TRUE(imei_key("0123456789ABCDEF", 16, key));
    EXPECT_EQ(key, kA);
    char text[kImeiText];
    imei_text(key, text);
    EXPECT_STREQ(text, "0123456789ABCDEF");
    for (const char *bad : {"0123456789abcdef", "0123456789ABCDE", "0123456789ABCDEF0", "0123456789ABCDEG"})
        EXPECT_FALSE(imei_key(bad, strlen(bad), key)) << bad;
}

TEST(CommandWatchTable, AChangeWakesTheChildrenOfItsDeviceAlone)
{
    CommandWatchTable t;
    WakeList wake;
    int old_wd = 0;
    EXPECT_TRUE(watch_table_add(t, 100, kA, old_wd, wake));
    watch_table_set_wd(t, kA, 5);
    EXPECT_TRUE(wake.empty());
    EXPECT_FALSE(watch_table_add(t, 101, kA, old_wd, wake)) << "the device's file is watched already";
    EXPECT_EQ(wake, WakeList{100}) << "the older child checks that it still holds the device";
    wake.clear();
    EXPECT_TRUE(watch_table_add(t, 200, kB, old_wd, wake));  // no file yet: no watch
    EXPECT_EQ(old_wd, -1);
    EXPECT_TRUE(wake.empty());

    watch_table_file_changed(t, 5, wake);
    EXPECT_EQ(sorted(wake), (WakeList{100, 101}));
    wake.clear();
    watch_table_file_changed(t, 6, wake);
    EXPECT_TRUE(wake.empty()) << "a watch nobody holds";

    // B's file is created: its child is woken and the file gets its watch.
    EXPECT_TRUE(watch_table_file_appeared(t, kB, wake));
    EXPECT_EQ(wake, WakeList{200});
    watch_table_set_wd(t, kB, 6);
    wake.clear();
    EXPECT_FALSE(watch_table_file_appeared(t, 0x42, wake)) << "a device nobody serves";
    EXPECT_TRUE(wake.empty());

    // A's file is removed: the kernel drops its watch; a new file is watched anew.
    watch_table_watch_gone(t, 5);
    watch_table_file_changed(t, 5, wake);
    EXPECT_TRUE(wake.empty());
    EXPECT_TRUE(watch_table_file_appeared(t, kA, wake));
    watch_table_set_wd(t, kA, 7);
    wake.clear();
    watch_table_file_changed(t, 7, wake);
    EXPECT_EQ(sorted(wake), (WakeList{100, 101}));

    wake.clear();
    watch_table_all(t, wake);
    EXPECT_EQ(sorted(wake), (WakeList{100, 101, 200}));
}

// Children 100 and 101 serve device A, whose file has watch 5.
CommandWatchTable two_children_of_a()
{
    CommandWatchTable t;
    WakeList wake;
    int old_wd = 0;
    watch_table_add(t, 100, kA, old_wd, wake);
    watch_table_set_wd(t, kA, 5);
    watch_table_add(t, 101, kA, old_wd, wake);
    return t;
}

TEST(CommandWatchTable, AnEndedChildWakesTheOthersOfItsDeviceAndTheLastOneFreesTheWatch)
{
    CommandWatchTable t = two_children_of_a();
    WakeList wake;

    // The older connection ends: the newer one may take the device over.
    EXPECT_EQ(watch_table_child_ended(t, 100, wake), -1);
    EXPECT_EQ(wake, WakeList{101});
    wake.clear();
    EXPECT_EQ(watch_table_child_ended(t, 101, wake), 5);
    EXPECT_TRUE(wake.empty());
    EXPECT_EQ(watch_table_child_ended(t, 101, wake), -1) << "reaped twice";
    EXPECT_TRUE(t.devices.empty() && t.device_of.empty() && t.devices_of_wd.empty());
}

TEST(CommandWatchTable, ALoginWithAnotherImeiMovesTheChild)
{
    CommandWatchTable t = two_children_of_a();
    WakeList wake;
    int old_wd = 0;
    EXPECT_TRUE(watch_table_add(t, 100, kB, old_wd, wake));
    EXPECT_EQ(old_wd, -1) << "101 still needs A's watch";
    EXPECT_EQ(wake, WakeList{101});
    wake.clear();
    watch_table_file_changed(t, 5, wake);
    EXPECT_EQ(wake, WakeList{101});
    wake.clear();
    watch_table_add(t, 101, kB, old_wd, wake);
    EXPECT_EQ(old_wd, 5) << "nobody serves A any more";
    EXPECT_EQ(sorted(t.devices[kB].children), (WakeList{100, 101}));
}

TEST(CommandWatchTable, TwoNamesOfOneFileShareAWatch)
{
    CommandWatchTable t;
    WakeList wake;
    int old_wd = 0;
    watch_table_add(t, 100, kA, old_wd, wake);
    watch_table_add(t, 200, kB, old_wd, wake);
    watch_table_set_wd(t, kA, 5);
    watch_table_set_wd(t, kB, 5);  // hard links: the kernel gives the same watch
    watch_table_file_changed(t, 5, wake);
    EXPECT_EQ(sorted(wake), (WakeList{100, 200}));
    EXPECT_EQ(watch_table_child_ended(t, 100, wake), -1) << "B still needs it";
    EXPECT_EQ(watch_table_child_ended(t, 200, wake), 5);
}

TEST(CommandWatchTable, ManyChildrenCostNoSearch)
{
    CommandWatchTable t;
    WakeList wake;
    int old_wd = 0;
    const int n = 65536 * 2;
    for (int i = 1; i <= n; i++) {
        watch_table_add(t, i, static_cast<ImeiKey>(i), old_wd, wake);
        watch_table_set_wd(t, static_cast<ImeiKey>(i), i);
    }
    watch_table_file_changed(t, n, wake);
    EXPECT_EQ(wake, WakeList{n});
    for (int i = 1; i <= n; i++)
        EXPECT_EQ(watch_table_child_ended(t, i, wake), i);
    EXPECT_TRUE(t.devices.empty());
}

/* ---- the child's side */

class ChildWakeTest : public unit::ConnectionTest {
  protected:
    void SetUp() override
    {
        unit::ConnectionTest::SetUp();
        login();
        conn().command.poll_due = false;
    }
    bool woken(bool timer, bool signalled, bool parent_gone, bool unwatched = false)
    {
        conn().command.poll_due = false;
        return command_channel_woken(conn(), ChannelWake{timer, signalled, parent_gone, unwatched},
                                     unit::test_clock());
    }
};

TEST_F(ChildWakeTest, AWatchedChildLooksWhenTheParentSaysSoAndEachSecondOnceItHasEnded)
{
    const int64_t now = unit::test_clock();
    conn().command.watched = true;
    EXPECT_EQ(command_look_deadline(conn(), now), INT64_MAX);
    EXPECT_FALSE(woken(true, false, false)) << "another deadline passed";
    EXPECT_TRUE(woken(false, true, false));

    EXPECT_TRUE(woken(false, false, true)) << "a change may have gone untold";
    EXPECT_FALSE(conn().command.watched);
    EXPECT_EQ(command_look_deadline(conn(), now), now + 1);
    EXPECT_TRUE(woken(true, false, false));

    // Before the login nothing is looked at.
    conn().logged_in = 0;
    EXPECT_EQ(command_look_deadline(conn(), now), INT64_MAX);
    EXPECT_FALSE(woken(true, false, false));
}

TEST_F(ChildWakeTest, AChildWhoseFileTheParentCannotWatchLooksEachSecond)
{
    const int64_t now = unit::test_clock();
    conn().command.watched = true;
    EXPECT_TRUE(woken(false, true, false, true)) << "a change may have gone untold since the login";
    EXPECT_FALSE(conn().command.watched);
    EXPECT_EQ(command_look_deadline(conn(), now), now + 1);
    EXPECT_TRUE(woken(true, false, false));
}

TEST_F(ChildWakeTest, AChildWaitingForItsDeviceTriesEachSecond)
{
    const int64_t now = unit::test_clock();
    conn().command.watched = true;
    conn().command.waiting_for_device = true;
    EXPECT_EQ(command_look_deadline(conn(), now), now + 1);
    EXPECT_TRUE(woken(true, false, false));
}

} // namespace
