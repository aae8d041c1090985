// SPDX-License-Identifier: Apache-2.0
// timesift against a plain scan of the whole file, on generated files.
//
// The reference below reads the file from its first byte and applies the
// selection rules line by line, with scanf and mktime for the stamps; it
// shares no code with the program. For files whose stamps do not decrease the
// search must never change what is printed, whatever the range.
#include "time_sift_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t kStampWindow = 8192;  // a stamp is read from this many bytes at most

int64_t reference_time(const std::string &text)
{
    int y, mo, d, h, mi, s;
    if (sscanf(text.c_str(), "%d-%d-%dT%d:%d:%dZ", &y, &mo, &d, &h, &mi, &s) != 6)
        return 0;
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return mktime(&tm);
}

// A line runs from its first digit to the next carriage return or newline;
// stop when end is given and the time is later (unless linear), print when
// later than start and not later than end.
// decreased tells whether a stamp earlier than the stamp before it was met.
std::string reference_scan(const std::string &data, uint64_t start, uint64_t end, bool linear = false,
                           bool *decreased = nullptr)
{
    std::string out;
    uint64_t previous = 0;
    for (size_t i = 0;;) {
        size_t digit = data.find_first_of("0123456789", i);
        if (digit == std::string::npos)
            break;
        size_t eol = data.find_first_of("\r\n", digit);
        if (eol == std::string::npos)
            break;
        std::string text = data.substr(digit, eol - digit);
        uint64_t t = static_cast<uint64_t>(reference_time(text.substr(0, kStampWindow)));
        if (t != 0 && t < previous && decreased)
            *decreased = true;
        previous = t != 0 ? t : previous;
        if (end != 0 && t > end && !linear)
            break;
        if (t > start && (end == 0 || t <= end))
            out += text + "\n";
        i = eol + 1;
    }
    return out;
}

std::string stamp(int64_t t, bool plain)
{
    time_t tt = static_cast<time_t>(t);
    struct tm f;
    gmtime_r(&tt, &f);
    char s[96];
    if (plain)
        snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday,
                 f.tm_hour, f.tm_min, f.tm_sec);
    else  // same time, other spelling: the general pattern
        snprintf(s, sizeof s, "%d-%d-%dT%d:%d:%d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
                 f.tm_min, f.tm_sec);
    return s;
}

// The same time in the files' form, but with the minute or the second past
// 59 (an hour less and 60 minutes more, or a minute less and 60 seconds
// more), as mktime takes it; the plain form where that cannot be written.
std::string stamp_overflowing(int64_t t, bool in_minutes)
{
    time_t tt = static_cast<time_t>(t);
    struct tm f;
    gmtime_r(&tt, &f);
    if (in_minutes && f.tm_hour > 0) {
        f.tm_hour -= 1;
        f.tm_min += 60;
    } else if (!in_minutes && f.tm_min > 0) {
        f.tm_min -= 1;
        f.tm_sec += 60;
    }
    char s[96];
    snprintf(s, sizeof s, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
             f.tm_min, f.tm_sec);
    return s;
}

struct generated {
    std::string data;
    std::vector<int64_t> times;  // of the stamped lines
    bool sorted = true;          // the times do not decrease, compared unsigned
};

// Lines with stamps that do not decrease, mixed with lines of every other
// kind the rules know: no stamp, cut stamps, text in front, other line ends,
// lines longer than a read block, and dates before 1970 at the front (in time
// order) or at the back (in the tool's unsigned order). Stamps of the files'
// own form take the scan's quick way and the others its general one; so do
// minutes and seconds past 59, control characters other than line ends inside
// a line, and lines led by a digit that end within a stamp's length.
//
// Up to late stamped lines come with an earlier time, as reports held back
// by a tracker do.
generated generate(std::mt19937_64 &rng, size_t target_size, bool long_lines, int late = 0)
{
    generated g;
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
    auto ending = [&]() -> std::string {
        int k = pick(20);
        return k == 0 ? "\r\n" : k == 1 ? "\r" : "\n";
    };
    auto stamped = [&](int64_t t) {
        std::string line;
        if (pick(30) == 0)
            line += "id: ";
        bool plain = pick(10) != 0;
        line += plain && pick(30) == 0 ? stamp_overflowing(t, pick(2) == 0) : stamp(t, plain);
        line.append(",").append(std::to_string(rng() % 100000));
        if (pick(30) == 0)
            line += "\tnote\v\f\b\x0e\x0f";
        if (long_lines && pick(40) == 0)
            line += std::string(8000 + pick(40000), 'x');
        if (!g.times.empty() && static_cast<uint64_t>(t) < static_cast<uint64_t>(g.times.back()))
            g.sorted = false;
        g.times.push_back(t);
        g.data += line + ending();
    };
    int64_t t = 946684800 + static_cast<int64_t>(rng() % 900000000);  // 2000 to 2028
    int before_1970 = pick(6) == 0 ? 1 + pick(5) : 0;
    if (pick(3) == 0)
        g.data += "log 1, no stamp\n";
    for (int i = 0; i < before_1970; i++)
        stamped(-86400 * 365 + i * 3600);
    while (g.data.size() < target_size) {
        switch (pick(27)) {
        case 0:
            g.data += "no stamp here" + ending();
            break;
        case 1:
            g.data += stamp(t, true).substr(0, 16) + ",cut" + ending();
            break;
        case 2:
            g.data += "item 7 of 9" + ending();
            break;
        case 3:
            g.data += long_lines && pick(4) == 0 ? std::string(9000 + pick(20000), 'n') + "\n" : "\n";
            break;
        case 4:
            g.data += std::to_string(pick(1000)) + ending();
            break;
        case 5:  // at most 17 bytes: fewer than six numbers, so no time
            g.data += stamp(t, true).substr(0, 10 + pick(8)) + ending();
            break;
        case 6:
            if (late > 0) {
                late--;
                stamped(t - 1 - (pick(2) == 0 ? pick(60) : pick(100000)));  // the same hour or another
                break;
            }
            [[fallthrough]];
        default:
            t += pick(4) == 0 ? 0 : pick(120);
            stamped(t);
        }
    }
    if (before_1970 == 0 && pick(6) == 0)
        stamped(-86400);
    if (pick(4) == 0)
        g.data += stamp(t + 1, true) + ",unfinished";
    return g;
}

std::vector<std::pair<uint64_t, uint64_t>> ranges_for(std::mt19937_64 &rng, const generated &g)
{
    std::vector<std::pair<uint64_t, uint64_t>> r;
    auto any_time = [&]() -> uint64_t {
        if (g.times.empty())
            return rng() % 2000000000;
        uint64_t t = static_cast<uint64_t>(g.times[rng() % g.times.size()]);
        switch (rng() % 4) {
        case 0:
            return t - 1;
        case 1:
            return t + 1;
        default:
            return t;
        }
    };
    r.push_back({0, 0});
    r.push_back({any_time(), 0});
    r.push_back({UINT64_MAX - 5, 0});  // beyond any signed time
    for (int i = 0; i < 7; i++) {
        uint64_t s = any_time();
        uint64_t e = rng() % 5 == 0 ? 0 : rng() % 5 == 0 ? s - rng() % 100 : any_time();
        r.push_back({s, e});
    }
    return r;
}

// True when the lines of part stand in whole in the same order in whole.
bool is_subsequence(const std::string &part, const std::string &whole)
{
    size_t at = 0;
    for (size_t i = 0; i < part.size();) {
        size_t eol = part.find('\n', i);
        std::string line(1, '\n');
        line.append(part, i, eol - i + 1);
        size_t found = ("\n" + whole).find(line, at);
        if (found == std::string::npos)
            return false;
        at = found + line.size() - 1;
        i = eol + 1;
    }
    return true;
}

TEST(TimesiftDifferential, PrintsWhatAScanOfTheWholeFilePrints)
{
    setenv("TZ", "UTC", 1);
    tzset();
    scratch_dir dir;
    std::mt19937_64 rng(20240506);
    for (int n = 0; n < 48; n++) {
        // Mostly small files, some of a few MB so that the search probes often.
        size_t size = n % 8 == 7 ? (2u << 20) + rng() % (2u << 20) : n % 3 == 0 ? rng() % 300 : rng() % 60000;
        generated g = generate(rng, size, n % 2 == 1);
        std::string f = dir.write("f", g.data);
        auto ranges = ranges_for(rng, g);
        for (size_t i = 0; i < ranges.size(); i++) {
            auto [s, e] = ranges[i];
            std::string want = reference_scan(g.data, s, e);
            std::vector<std::string> args = {f, std::to_string(s)};
            if (e != 0 || rng() % 2 == 0)
                args.push_back(std::to_string(e));
            run_result r = run_timesift(dir, args);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_TRUE(r.out == want) << "file " << n << " (" << g.data.size() << " bytes), range " << s << " "
                                       << e << ": got " << r.out.size() << " bytes, want " << want.size();
            // Stamps out of order are reported only where they are.
            if (g.sorted) {
                ASSERT_EQ(r.err, "") << "file " << n;
            }
            if (i == 1 && n % 4 == 0) {
                run_result p = run_timesift(dir, {"/dev/stdin", std::to_string(s), std::to_string(e)}, "UTC", &g.data);
                ASSERT_TRUE(p.out == want) << "file " << n << " through a pipe";
            }
        }
    }
}

// Files with late lines: --linear prints every line of the range, in the
// order of the file; without it the search and the stop print some of them.
TEST(TimesiftDifferential, LinearPrintsEveryLineOfTheRangeOfAnUnsortedFile)
{
    setenv("TZ", "UTC", 1);
    tzset();
    scratch_dir dir;
    std::mt19937_64 rng(20240507);
    int warned = 0;
    for (int n = 0; n < 12; n++) {
        size_t size = n % 4 == 3 ? (1u << 20) + rng() % (1u << 20) : rng() % 60000;
        // Files with one late line show whether each is noticed.
        generated g = generate(rng, size, n % 2 == 1, n % 4 < 2 ? 1 : 1000000);
        std::string f = dir.write("f", g.data);
        auto ranges = ranges_for(rng, g);
        ranges.resize(5);  // whole, from a line on, past every time, two of the others
        for (auto [s, e] : ranges) {
            std::string all = reference_scan(g.data, s, e, true);
            run_result l = run_timesift(dir, {"-l", f, std::to_string(s), std::to_string(e)});
            ASSERT_EQ(l.status, 0) << l.err;
            ASSERT_TRUE(l.out == all) << "file " << n << ", range " << s << " " << e;
            ASSERT_EQ(l.err, "");
            run_result r = run_timesift(dir, {f, std::to_string(s), std::to_string(e)});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_TRUE(is_subsequence(r.out, all)) << "file " << n << ", range " << s << " " << e;
            warned += r.err != "";
        }
        // From the start of the file to an end, the scan reads what the
        // plain one reads, and must say so exactly when it meets a stamp
        // earlier than the one before.
        for (int k = 0; k < 4 && !g.times.empty(); k++) {
            uint64_t e = static_cast<uint64_t>(g.times[rng() % g.times.size()]);
            bool decreased = false;
            std::string want = reference_scan(g.data, 0, e, false, &decreased);
            run_result r = run_timesift(dir, {f, "0", std::to_string(e)});
            ASSERT_TRUE(r.out == want) << "file " << n << ", end " << e;
            ASSERT_EQ(r.err != "", decreased) << "file " << n << ", end " << e << ": " << r.err;
        }
    }
    EXPECT_GT(warned, 0);
}

}  // namespace
