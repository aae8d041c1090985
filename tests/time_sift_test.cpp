// SPDX-License-Identifier: Apache-2.0
// Reading of stamps and of the range arguments.
#include "sift_fast_stamp.h"
#include "sift_stamp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

// Sets the process's time zone for the length of a test.
class zone_guard {
public:
    explicit zone_guard(const char *tz)
    {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone_guard()
    {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// The stamp rule written the plain way: scanf with the pattern, then mktime
// (the tests that use it run with TZ=UTC).
int64_t scanf_date(const char *text)
{
    int y, mo, d, h, mi, s;
    if (sscanf(text, "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    struct tm tm = {};
    // Wrapping as the C compilers of old did, not undefined.
    tm.tm_year = static_cast<int>(static_cast<int64_t>(y) - 1900);
    tm.tm_mon = static_cast<int>(static_cast<int64_t>(mo) - 1);
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return mktime(&tm);
}

TEST(ParseDate, ReadsStampsByThePatternAsUtcWhenTheZoneIsUtc)
{
    zone_guard utc("UTC");
    struct {
        const char *text;
        int64_t time;
    } cases[] = {
        {"2021-03-04T05:06:07Z", 1614834367},
        {"2021-03-04T05:06:07", 1614834367},           // the Z is not required
        {"2021-03-04T05:06:07Z,44.4,55.5", 1614834367}, // text after the stamp
        {" 2021- 3-+4T 5:\t6:07", 1614834367},          // white space and sign before numbers
        {"002021-03-04T05:06:07Z", 1614834367},         // numbers of any length
        {"2021-13-01T00:00:00Z", 1640995200},           // month 13 is January of the next year
        {"2021-03-04T05:06:60Z", 1614834420},           // second 60 is the next minute
        {"1969-12-31T23:59:59Z", -1},
        {"1960-01-01T00:00:00Z", -315619200},
        {"2021-03-04T05:06", 0},                        // five numbers
        {"2021-03-04 05:06:07", 0},                     // no T
        {"2021-03-04T05:06:", 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_date(c.text), c.time) << c.text;
        EXPECT_EQ(parse_date(c.text), scanf_date(c.text)) << c.text;
    }
}

TEST(ParseDate, AgreesWithScanfOnNumbersBeyondTheRangeOfInt)
{
    zone_guard utc("UTC");
    const char *texts[] = {
        "2021-03-04T05:06:4294967303",            // cut to 7
        "2021-03-04T05:06:99999999999999999999",  // saturates, then cut
        "2021-03-04T05:06:-99999999999999999999",
        "2021-03-04T05:06:-2147483648",
        "-2147483648-01-01T00:00:00Z",            // year - 1900 wraps
    };
    for (const char *t : texts)
        EXPECT_EQ(parse_date(t), scanf_date(t)) << t;
}

TEST(ParseDate, ReadsStampsAsUtcWhateverTheTimeZone)
{
    // Zones east and west of UTC, half-hour offsets, and summer time in
    // effect on the date read: the stamps end in Z, so none of it matters.
    const char *zones[] = {"CET-1CEST,M3.5.0,M10.5.0/3", "America/New_York", "Asia/Kolkata", "IST-5:30"};
    for (const char *zone : zones) {
        zone_guard z(zone);
        EXPECT_EQ(parse_date("2021-03-04T05:06:07Z"), 1614834367) << zone;
        EXPECT_EQ(parse_date("2021-07-04T05:06:07Z"), 1625375167) << zone;
        uint64_t arg = 0;
        EXPECT_TRUE(read_time_arg("timesift", "start", "2021-07-04T05:06:07Z", arg));
        EXPECT_EQ(arg, 1625375167u) << zone;
    }
}

// The scan converts stamps through an hourly cache and a quick reading of the
// files' own form; both must give what parse_date gives, also in the hours
// where a zone changes its offset, at odd minutes included.
TEST(ParseDate, CachedAndQuickReadingsGiveWhatParseDateGives)
{
    const char *zones[] = {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30",
                           "AAA3:15BBB,M3.2.0/2:20,M11.1.0/1:45"};
    for (const char *zone : zones) {
        zone_guard z(zone);
        date_cache cached, quick;
        int mismatches = 0;
        // Through 2024, every 997 seconds, with the days around the
        // changes covered every 13 seconds.
        for (int64_t t = 1704067200; t < 1735689600;) {
            time_t tt = static_cast<time_t>(t);
            struct tm f;
            gmtime_r(&tt, &f);
            char text[80];
            snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.tm_year + 1900, f.tm_mon + 1,
                     f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec);
            int64_t want = parse_date(text);
            int64_t got = 0;
            if (parse_date_cached(cached, text, 20) != want ||
                !parse_date_fixed(quick, text, got) || got != want)
                mismatches++;
            bool near_change = (f.tm_mon == 2 || f.tm_mon == 9 || f.tm_mon == 10) && f.tm_mday <= 31;
            t += near_change ? 13 : 997;
        }
        EXPECT_EQ(mismatches, 0) << zone;
    }
    // Minutes and seconds past 59 are normalised by mktime; they must not
    // leave their hour behind for the next stamp.
    zone_guard utc("UTC");
    date_cache cache;
    // Nor may a stamp that differs from the hour before in its year or day
    // alone pass for that hour.
    const char *texts[] = {"2021-03-04T05:06:07Z", "2021-03-04T06:00:75Z", "2021-03-04T06:01:00Z",
                           "2021-03-04T06:61:00Z", "2021-03-04T07:00:00Z", "2021-03-04T07:00:01Z",
                           "2022-03-04T07:00:01Z", "2022-03-05T07:00:01Z"};
    for (const char *text : texts) {
        int64_t got = 0;
        EXPECT_TRUE(parse_date_fixed(cache, text, got));
        EXPECT_EQ(got, parse_date(text)) << text;
    }
}

TEST(ParseDate, QuickReadingLeavesOtherFormsToTheGeneralPattern)
{
    zone_guard utc("UTC");
    date_cache cache;
    int64_t t = 0;
    const char *others[] = {
        "2021-03-04T05:06:075",  // a digit after the seconds lengthens them
        "2021-03-04T05:06:7Z  ", // one-digit second
        "2021/03/04T05:06:07Z",
        " 021-03-04T05:06:07Z",
    };
    for (const char *text : others)
        EXPECT_FALSE(parse_date_fixed(cache, text, t)) << text;
    // A stamp of the hour before must not make the next text pass unchecked.
    ASSERT_TRUE(parse_date_fixed(cache, "2021-03-04T05:06:07Z", t));
    EXPECT_FALSE(parse_date_fixed(cache, "2021-03-04T05:0x:07Z", t));
    EXPECT_FALSE(parse_date_fixed(cache, "2021-03-04T05:06:071", t));
    // A cache that notes no hour matches no text, not even one of zero
    // bytes where the stamp's hour would be.
    date_cache fresh;
    char zeros[21] = {};
    memcpy(zeros + 13, ":00:00Z", 7);
    EXPECT_FALSE(in_fixed_hour(fresh, zeros));
    EXPECT_FALSE(parse_date_fixed(fresh, zeros, t));
}

TEST(ReadTimeArg, ReadsNumbersWithAutomaticBaseAndStampsOfTheFilesForm)
{
    zone_guard utc("UTC");
    enum { taken, warns, refused };
    struct {
        const char *arg;
        uint64_t value;
        int outcome;
        const char *message;  // on stderr, after the program's name and the argument
    } cases[] = {
        {"1614834367", 1614834367, taken, ""},
        {"0x60406abf", 1614834367, taken, ""},
        {"014020065277", 1614834367, taken, ""},  // octal
        {"18446744073709551615", UINT64_MAX, taken, ""},
        {"2021-03-04T05:06:07Z", 1614834367, taken, ""},
        {"1969-12-31T23:59:59Z", UINT64_MAX, taken, ""},
        {"abc", 0, warns, " is neither a number nor a time stamp, read as 0\n"},
        {"", 0, warns, " is neither a number nor a time stamp, read as 0\n"},
        {"12abc", 12, warns, " is neither a number nor a time stamp, read as 12\n"},
        {"0x", 0, warns, " is neither a number nor a time stamp, read as 0\n"},
        // strtoull would take these as 2^64 - 1 and 2^64 - 12, silently.
        {"-1", 0, refused, " refused: negative\n"},
        {" -12abc", 0, refused, " refused: negative\n"},
        {"18446744073709551616", 0, refused, " refused: out of range\n"},
        {"0x1ffffffffffffffff", 0, refused, " refused: out of range\n"},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        uint64_t value = 77;
        bool ok = read_time_arg("timesift", "start", c.arg, value);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ok, c.outcome != refused) << c.arg;
        if (c.outcome != refused) {
            EXPECT_EQ(value, c.value) << c.arg;
        }
        std::string want = c.outcome == taken ? "" : "timesift: start \"" + std::string(c.arg) + "\"" + c.message;
        EXPECT_EQ(err, want) << c.arg;
    }
}

}  // namespace
