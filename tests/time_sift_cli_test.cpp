// SPDX-License-Identifier: Apache-2.0
// The timesift program as a user runs it.
#include "time_sift_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string kUsage = "Syntax: timesift [file] [start unix ts] [end unix ts]. minimum 2 arguments. \n";

// Four lines one second apart; times in UTC.
const std::string L1 = "2021-03-04T05:06:01Z,a";
const std::string L2 = "2021-03-04T05:06:02Z,b";
const std::string L3 = "2021-03-04T05:06:03Z,c";
const std::string L4 = "2021-03-04T05:06:04Z,d";
const std::string T1 = "1614834361", T2 = "1614834362", T3 = "1614834363", T4 = "1614834364";
const std::string kFour = L1 + "\n" + L2 + "\n" + L3 + "\n" + L4 + "\n";

std::string lines(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &l : v)
        s += l + "\n";
    return s;
}

TEST(TimesiftCli, FewerThanTwoArgumentsPrintTheUsageAndExit255)
{
    scratch_dir dir;
    std::string f = dir.write("f", kFour);
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, std::vector<std::string>{f}}) {
        run_result r = run_timesift(dir, args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, kUsage);
        EXPECT_EQ(r.out.size(), 77u);
        EXPECT_EQ(r.err, "");
    }
}

TEST(TimesiftCli, AFileThatCannotBeOpenedExits255Silently)
{
    scratch_dir dir;
    run_result r = run_timesift(dir, {dir.file("missing"), "0"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(TimesiftCli, ADirectoryGivenAsTheFileIsReportedAsAReadError)
{
    scratch_dir dir;
    run_result r = run_timesift(dir, {dir.path(), "0"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(dir.path()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(strerror(EISDIR)), std::string::npos) << r.err;
}

// The selection rules, each on a small file. Every file is also sifted from
// a pipe, which must give the same.
TEST(TimesiftCli, SelectsTheLinesOfTheRangeByTheRules)
{
    struct {
        const char *why;
        std::string data;
        std::vector<std::string> range;
        std::string want;
    } cases[] = {
        {"start exclusive, no end", kFour, {T2}, lines({L3, L4})},
        {"end inclusive", kFour, {T2, T3}, lines({L3})},
        {"start before the first line", kFour, {"1614834360"}, kFour},
        {"start 0", kFour, {"0"}, kFour},
        {"end 0 means no end", kFour, {T1, "0"}, lines({L2, L3, L4})},
        {"start equal to end", kFour, {T3, T3}, ""},
        {"start above end", kFour, {T4, T2}, ""},
        {"start past the last line", kFour, {"1614834364"}, ""},
        {"hexadecimal start", kFour, {"0x60406aba"}, lines({L3, L4})},
        {"octal start", kFour, {"014020065272"}, lines({L3, L4})},
        {"start and end as stamps", kFour, {"2021-03-04T05:06:01Z", "2021-03-04T05:06:03Z"}, lines({L2, L3})},
        {"empty file", "", {"0"}, ""},
        {"text in front of the stamp is not printed",
         L1 + "\nid: " + L2 + "\n", {"0"}, lines({L1, L2})},
        {"carriage return and newline end a line",
         L1 + "\r\n" + L2 + "\r\n" + L3 + "\r" + L4 + "\n", {T1}, lines({L2, L3, L4})},
        {"a last line without its end is not printed", L1 + "\n" + L2, {"0"}, lines({L1})},
        {"a line later than end ends the run, later lines unread",
         L1 + "\n" + L4 + "\n" + L2 + "\n", {"0", T3}, lines({L1})},
        {"cut stamps are neither printed nor stop the search, start 0",
         L1 + "\n2021-03-04T05:06\n" + L3 + "\n" + L4 + "\n", {"0"}, lines({L1, L3, L4})},
        {"cut stamps are neither printed nor stop the search, start above 0",
         L1 + "\n" + L2 + "\n2021-03-04T05:06\nno stamp\n" + L3 + "\n", {T1}, lines({L2, L3})},
        {"a line before 1970 is later than everything: printed without end",
         kFour + "1969-07-20T20:17:40Z,moon\n", {T2}, lines({L3, L4, "1969-07-20T20:17:40Z,moon"})},
        {"a line before 1970 is later than everything: ends the run with an end",
         L1 + "\n" + L2 + "\n1969-07-20T20:17:40Z,moon\n" + L3 + "\n", {"0", T4}, lines({L1, L2})},
        {"lines before 1970 at the start of the file are printed",
         "1969-07-20T20:17:40Z,moon\n" + kFour, {T2}, lines({"1969-07-20T20:17:40Z,moon", L3, L4})},
        {"lines before 1970 at the start, behind a line without a stamp",
         "log 1\n1969-07-20T20:17:40Z,moon\n" + kFour, {T2}, lines({"1969-07-20T20:17:40Z,moon", L3, L4})},
        {"early start, second line longer than the first",
         L1 + "\n" + L2 + std::string(200, 'x') + "\n", {"1600000000"}, lines({L1, L2 + std::string(200, 'x')})},
    };
    scratch_dir dir;
    for (const auto &c : cases) {
        std::string f = dir.write("f", c.data);
        std::vector<std::string> args = {f};
        args.insert(args.end(), c.range.begin(), c.range.end());
        run_result r = run_timesift(dir, args);
        EXPECT_EQ(r.status, 0) << c.why;
        EXPECT_EQ(r.out, c.want) << c.why;
        args[0] = "/dev/stdin";
        run_result p = run_timesift(dir, args, "UTC", &c.data);
        EXPECT_EQ(p.out, c.want) << c.why << " (pipe)";
    }
}

TEST(TimesiftCli, ArgumentsThatAreNoNumberCountAsZeroWithAWarning)
{
    scratch_dir dir;
    std::string f = dir.write("f", kFour);
    run_result r = run_timesift(dir, {f, "yesterday"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kFour);
    EXPECT_NE(r.err.find("yesterday"), std::string::npos);
}

TEST(TimesiftCli, PrintsTheSameLinesInEveryTimeZone)
{
    // An hour each side of New York's change to summer time (07:00Z on
    // 2021-03-14): a reading of the stamps as local time would shift the
    // range there by four or five hours, and in Kolkata by five and a half.
    std::string data;
    for (int minute = 0; minute < 240; minute += 10) {
        char line[80];
        snprintf(line, sizeof line, "2021-03-14T%02d:%02d:00Z,40.758000,-73.985500,50,200,21,76\n", 5 + minute / 60,
                 minute % 60);
        data += line;
    }
    scratch_dir dir;
    std::string f = dir.write("f", data);
    // 06:00Z to 07:30Z: start exclusive, end inclusive.
    std::string want = data.substr(data.find("2021-03-14T06:10"), data.find("2021-03-14T07:40") -
                                                                      data.find("2021-03-14T06:10"));
    for (const char *zone : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        run_result r = run_timesift(dir, {f, "1615701600", "1615707000"}, zone);
        EXPECT_EQ(r.status, 0) << zone;
        EXPECT_EQ(r.out, want) << zone;
        // Stamps given for the range are UTC too.
        EXPECT_EQ(run_timesift(dir, {f, "2021-03-14T06:00:00Z", "2021-03-14T07:30:00Z"}, zone).out, want) << zone;
    }
}

// Lines far longer than a read block: printed whole, found by the search,
// and passed over without losing the lines around them.
TEST(TimesiftCli, LongLinesAreSelectedByTheirStampAndPrintedWhole)
{
    std::string data, first_long, second_long;
    std::vector<std::string> all;
    for (int i = 0; i < 400; i++) {
        char stamp[80];
        snprintf(stamp, sizeof stamp, "2021-03-04T%02d:%02d:%02dZ,", i / 3600 + 5, i / 60 % 60, i % 60);
        std::string line = stamp;
        if (i == 100)
            line += first_long = std::string(20000, 'a');
        else if (i == 300)
            line += second_long = std::string(300000, 'b');
        else if (i == 200)
            line = std::string(50000, 'u');  // long and without a digit
        else
            line.append("p").append(std::to_string(i));
        data += line + "\n";
        if (i != 200)
            all.push_back(line);
    }
    scratch_dir dir;
    std::string f = dir.write("f", data);
    // Line i is stamped 1614834000 + i; all lacks line 200.
    auto from = [&](size_t i, size_t n) { return lines(std::vector<std::string>(all.begin() + i, all.begin() + i + n)); };
    EXPECT_EQ(run_timesift(dir, {f, "1614834099", "1614834100"}).out, from(100, 1));
    EXPECT_EQ(run_timesift(dir, {f, "1614834099", "1614834101"}).out, from(100, 2));
    EXPECT_EQ(run_timesift(dir, {f, "1614834299", "1614834301"}).out, from(299, 2));
    EXPECT_EQ(run_timesift(dir, {f, "1614834199", "1614834201"}).out, from(200, 1));
    EXPECT_EQ(run_timesift(dir, {f, "1614834398", "1614834399"}).out, from(398, 1));
    EXPECT_EQ(run_timesift(dir, {f, "0"}).out, lines(all));
    EXPECT_EQ(run_timesift(dir, {"/dev/stdin", "0"}, "UTC", &data).out, lines(all));
    // "-" is standard input too, as for a rotated file read through zcat.
    EXPECT_EQ(run_timesift(dir, {"-", "1614834099", "1614834101"}, "UTC", &data).out, from(100, 2));

    // A long last line still being written is not printed, from a file.
    append_file(f, "2021-03-04T06:00:00Z," + std::string(300000, 'c'));
    EXPECT_EQ(run_timesift(dir, {f, "1614834398"}).out, lines({all.back()}));
    append_file(f, "\n");
    EXPECT_EQ(run_timesift(dir, {f, "1614834398"}).out,
              lines({all.back(), "2021-03-04T06:00:00Z," + std::string(300000, 'c')}));
}

// A tracker sends the reports it held back after a reconnect, with their old
// times, so a location file need not be sorted. The search and the stop at
// the first line past the end then miss lines; --linear reads them all.
TEST(TimesiftCli, UnsortedFilesAreReadWholeWithLinearAndReportedWithout)
{
    // Lines stamped 1 to 600 seconds after T0 in order, and at line 500 a
    // late line stamped 5.
    const uint64_t T0 = 1614834000;
    auto line = [&](int i, const char *tail) {
        char s[64];
        snprintf(s, sizeof s, "2021-03-04T05:%02d:%02dZ,%s", i / 60, i % 60, tail);
        return std::string(s);
    };
    std::string data;
    for (int i = 1; i <= 600; i++) {
        data += line(i, "p") + "\n";
        if (i == 500)
            data += line(5, "late") + "\n";
    }
    scratch_dir dir;
    std::string f = dir.write("f", data);
    auto t = [&](int i) { return std::to_string(T0 + static_cast<uint64_t>(i)); };
    const std::string warning = ": stamps out of order, lines may be missed; --linear (-l) reads the whole file\n";
    auto from_to = [&](int first, int last) {
        std::string out;
        for (int i = first; i <= last; i++)
            out += line(i, "p") + "\n";
        return out;
    };
    struct {
        const char *why;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {"the stop at the first line past the end comes before the late line",
         {f, t(3), t(6)}, from_to(4, 6), ""},
        {"linear finds it and does not stop at the end",
         {"-l", f, t(3), t(6)}, from_to(4, 6) + line(5, "late") + "\n", ""},
        {"--linear is the same", {"--linear", f, t(3), t(6)}, from_to(4, 6) + line(5, "late") + "\n", ""},
        {"a scan that meets the late line says so, once", {f, t(400)}, from_to(401, 600), "timesift: " + f + warning},
        {"with nothing skipped and no end no line can be missed: no warning", {f, "0"}, data, ""},
        // A probe of the search meets the late line, which is not after 498,
        // and the scan begins behind it: lines 499 and 500 are lost.
        {"the search misses lines", {f, t(498)}, from_to(501, 600), ""},
        {"linear does not", {"-l", f, t(498)}, from_to(499, 600), ""},
    };
    for (const auto &c : cases) {
        run_result r = run_timesift(dir, c.args);
        EXPECT_EQ(r.status, 0) << c.why;
        EXPECT_EQ(r.out, c.out) << c.why;
        EXPECT_EQ(r.err, c.err) << c.why;
    }
    // From a pipe nothing is skipped, but an end may still stop the scan.
    run_result p = run_timesift(dir, {"/dev/stdin", "0", t(550)}, "UTC", &data);
    EXPECT_EQ(p.out, from_to(1, 500) + line(5, "late") + "\n" + from_to(501, 550));
    EXPECT_EQ(p.err, "timesift: /dev/stdin" + warning);
    run_result pl = run_timesift(dir, {"-l", "/dev/stdin", t(4), t(5)}, "UTC", &data);
    EXPECT_EQ(pl.out, line(5, "p") + "\n" + line(5, "late") + "\n");
    EXPECT_EQ(pl.err, "");

    // The quick way through lines of the usual shape hands over to the
    // general one at a carriage return; the order is kept across.
    std::string crlf = line(10, "a") + "\n" + line(12, "b") + "\n" + line(20, "c") + "\n" + line(14, "d") + "\r\n" +
                       from_to(30, 40);
    std::string g = dir.write("g", crlf);
    EXPECT_EQ(run_timesift(dir, {g, "0", t(100)}).err, "timesift: " + g + warning);
}

TEST(TimesiftCli, NegativeAndOutOfRangeNumbersAreRefusedWithStatus2)
{
    scratch_dir dir;
    std::string f = dir.write("f", kFour);
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{f, "-1"}, "timesift: start \"-1\" refused: negative\n"},
        {{f, T1, "-1614834363"}, "timesift: end \"-1614834363\" refused: negative\n"},
        {{"-l", f, "99999999999999999999"}, "timesift: start \"99999999999999999999\" refused: out of range\n"},
    };
    for (const auto &c : cases) {
        run_result r = run_timesift(dir, c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    // The option does not count among the two arguments needed.
    run_result r = run_timesift(dir, {"-l", f});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kUsage);
}

// The server appends while the tool reads: lines that are complete when the
// scan reaches them are printed, a line not yet ended is not. The program's
// output goes to a small pipe that is not read until the lines are appended,
// so it cannot have reached the end of the file before.
TEST(TimesiftCli, LinesAppendedWhileTheScanRunsArePrinted)
{
    scratch_dir dir;
    std::string data;
    for (int i = 0; i < 150000; i++) {
        char line[96];
        snprintf(line, sizeof line, "2021-03-04T%02d:%02d:%02dZ,%d\n", 5 + i / 3600, i / 60 % 60, i % 60, i % 97);
        data += line;
    }
    std::string f = dir.write("f", data);
    ASSERT_GT(data.size(), 2u << 20);  // far beyond what the program buffers

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        setenv("TZ", "UTC", 1);
        execl(TIMESIFT_PATH, TIMESIFT_PATH, f.c_str(), "0", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);
    const std::string added = "2021-03-06T00:00:00Z,late\n2021-03-06T00:00:01Z,later\n";
    append_file(f, added + "2021-03-06T00:00:02Z,unfinish");

    std::string got;
    char buf[65536];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(got == data + added) << "got " << got.size() << " bytes, want " << (data + added).size();
}

}  // namespace
