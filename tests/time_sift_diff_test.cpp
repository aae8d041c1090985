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
// stop when end is given and the time is later, print when later than start.
std::string reference_scan(const std::string &data, uint64_t start, uint64_t end)
{
    std::string out;
    for (size_t i = 0;;) {
        size_t digit = data.find_first_of("0123456789", i);
        if (digit == std::string::npos)
            break;
        size_t eol = data.find_first_of("\r\n", digit);
        if (eol == std::string::npos)
            break;
        std::string text = data.substr(digit, eol - digit);
        uint64_t t = static_cast<uint64_t>(reference_time(text.substr(0, kStampWindow)));
        if (end != 0 && t > end)
            break;
        if (t > start)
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
};

// Lines with stamps that do not decrease, mixed with lines of every other
// kind the rules know: no stamp, cut stamps, text in front, other line ends,
// lines longer than a read block, and dates before 1970 at the front (in time
// order) or at the back (in the tool's unsigned order). Stamps of the files'
// own form take the scan's quick way and the others its general one; so do
// minutes and seconds past 59, control characters other than line ends inside
// a line, and lines led by a digit that end within a stamp's length.
generated generate(std::mt19937_64 &rng, size_t target_size, bool long_lines)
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
        line += "," + std::to_string(rng() % 100000);
        if (pick(30) == 0)
            line += "\tnote\v\f\b\x0e\x0f";
        if (long_lines && pick(40) == 0)
            line += std::string(8000 + pick(40000), 'x');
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
            if (i == 1 && n % 4 == 0) {
                run_result p = run_timesift(dir, {"/dev/stdin", std::to_string(s), std::to_string(e)}, "UTC", &g.data);
                ASSERT_TRUE(p.out == want) << "file " << n << " through a pipe";
            }
        }
    }
}

}  // namespace
