// SPDX-License-Identifier: Apache-2.0
// tracker_fleet over a data folder: presence told by the serving process's
// lock (online with its address, offline the moment the process is killed),
// silence by the location file's age, and the JSON rows; run as a program.
#include "files.h"
#include "server_process.h"
#include "tracker_client.h"
#include "utc_stamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Client;
using tracker::ServerProcess;

// Waits in this test poll up to this bound and go on as soon as their condition holds, so the full
// 20 seconds pass only when something fails. Loops that count against it add up their sleeps, not
// the time spent in the checks between them.
constexpr int kWaitMs = 20000;
constexpr const char *kImei = "0123456789ABCDEF";

// A status of -1 means that the command could not be started or did not exit normally; it cannot
// be mistaken for the exit codes 0, 1 and 2 that the tests compare with.
struct FleetRun {
    int status = -1;
    std::string out;
};

// Runs tracker_fleet with args; standard error goes with standard output.
FleetRun run_fleet(const std::vector<std::string> &args)
{
    std::vector<std::string> words{TRACKER_FLEET_PATH};
    words.insert(words.end(), args.begin(), args.end());
    std::string command;
    // The command goes through a shell, so single quotes keep spaces and option characters as they
    // are. They also keep an empty argument, such as the duration "", which would otherwise
    // vanish. An argument must not itself hold a single quote.
    for (const std::string &w : words)
        command += "'" + w + "' ";
    FleetRun r;
    FILE *p = popen((command + "2>&1").c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    // The output is drained to its end before pclose, which waits for the command; a program still
    // writing to a full pipe would otherwise not finish normally.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The JSON line of imei in out, or empty.
std::string row_of(const std::string &out, const std::string &imei)
{
    // The match relies on imei being the first key of a row, and the closing quote makes it the
    // whole IMEI rather than the start of a longer one.
    size_t at = out.find("{\"imei\":\"" + imei + "\"");
    if (at == std::string::npos)
        return "";
    // If the last row has no newline, find gives npos and the oversized length makes substr stop
    // at the end of the text.
    return out.substr(at, out.find('\n', at) - at);
}

// Waits until pid has ended, by polling /proc every 10 ms; false after kWaitMs. The process is a
// child of the server and not of this test, so waitpid cannot be used here.
bool process_gone(pid_t pid)
{
    for (int waited = 0; waited < kWaitMs; waited += 10) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // No stat line to read means the process has already been reaped.
        if (!std::getline(stat, line))
            return true;
        // The command name stands in parentheses and may itself hold spaces or a parenthesis, so
        // the state is found from the last one: in "12 (a) b) Z 1" it is the letter two places
        // after the final ')'.
        size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
            return true;  // a zombie holds no lock
        usleep(10000);
    }
    return false;
}

// A temporary data folder, removed at the end.
class Folder {
  public:
    Folder()
    {
        // mkdtemp replaces the six X in place, which is why it gets the string's own writable
        // buffer; path_ then takes a copy of the finished name.
        std::string templ = (std::filesystem::temp_directory_path() / "tracker-fleet-XXXXXX").string();
        path_ = mkdtemp(templ.data());
    }
    ~Folder() { std::filesystem::remove_all(path_); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Returns void because the ASSERT macros need it. A failed assertion leaves this function but
    // not the calling test, which goes on with the failure recorded.
    void write(const std::string &name, const std::string &content, int64_t mtime) const
    {
        ASSERT_TRUE(tracker::write_file(file(name), content));
        // The time is set after the content, since writing would set it to the present again.
        ASSERT_TRUE(tracker::set_mtime(file(name), mtime));
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

std::string stamp(int64_t t)
{
    char out[32];
    utc_fields f;
    utc_from_time(t, f);
    write_stamp(f, out, sizeof out);
    return out;
}

TEST(Fleet, ShowsATrackerOnlineWithItsAddressThenOfflineTheMomentItsProcessIsKilled)
{
    ServerProcess server(tracker::ServerOptions().on_real_clock());
    Client client(server.port());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), tracker::short_packet(0x01, "", 1));
    // The login reply does not prove that the presence file is there yet, so the test waits for
    // its pid entry before it runs tracker_fleet.
    ASSERT_TRUE(server.wait_for_file(std::string(kImei) + ".presence", "pid=", kWaitMs));
    std::vector<pid_t> children = server.children();
    // One connection gives one child. The check is an ASSERT because children[0] is used, and
    // later killed, below.
    ASSERT_EQ(children.size(), 1u);

    FleetRun online = run_fleet({"--json", server.dir()});
    ASSERT_EQ(online.status, 0) << online.out;
    std::string row = row_of(online.out, kImei);
    EXPECT_NE(row.find("\"online\":true"), std::string::npos) << row;
    EXPECT_NE(row.find("\"address\":\"127.0.0.1\""), std::string::npos) << row;
    // The comma after the number keeps pid 12 from matching a row that says 123.
    EXPECT_NE(row.find("\"pid\":" + std::to_string(children[0]) + ","), std::string::npos) << row;
    FleetRun only_online = run_fleet({"--online", server.dir()});
    EXPECT_NE(only_online.out.find(kImei), std::string::npos) << only_online.out;

    // SIGKILL cannot be caught, so the child gets no chance to tidy its presence file. The row can
    // turn offline only because the kernel drops the lock of a dead process.
    ASSERT_EQ(kill(children[0], SIGKILL), 0);
    // kill returns once the signal is sent, which may be before the process has ended and its lock
    // is gone.
    ASSERT_TRUE(process_gone(children[0]));
    FleetRun offline = run_fleet({"--json", server.dir()});
    row = row_of(offline.out, kImei);
    EXPECT_NE(row.find("\"online\":false"), std::string::npos) << row;
    EXPECT_NE(row.find("\"pid\":null"), std::string::npos) << row;
    // Where the device was last seen from stays.
    EXPECT_NE(row.find("\"address\":\"127.0.0.1\""), std::string::npos) << row;
    EXPECT_EQ(run_fleet({"--online", server.dir()}).out.find(kImei), std::string::npos);
    EXPECT_NE(run_fleet({"--offline", server.dir()}).out.find(kImei), std::string::npos);
}

TEST(Fleet, SilentSelectsDevicesWhoseLocationFileHasNotGrownForTheDuration)
{
    Folder dir;
    // Taken once, so that the stamps and file times of the whole test are measured from the same
    // moment.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    struct Device {
        const char *imei;
        int64_t stored_ago;  // -1: no location file
    };
    const Device devices[] = {
        {"1000000000000001", 60},         // a minute ago
        {"1000000000000002", 3 * 3600},   // three hours ago
        {"1000000000000003", 3 * 86400},  // three days ago
        {"1000000000000004", -1},         // never reported: only a log
    };
    for (const Device &d : devices) {
        // The device without a location file gets a log written just now, yet it is expected as
        // silent for every duration below: a fresh log does not count as a report.
        if (d.stored_ago < 0)
            dir.write(std::string(d.imei) + ".log.txt", stamp(now) + ",imei recieved\n", now);
        else
            dir.write(std::string(d.imei) + ".gps.txt", stamp(now - d.stored_ago) + ",1.000000,2.000000,1,2,3,4\n",
                      now - d.stored_ago);
    }
    struct Case {
        const char *duration;
        std::vector<std::string> silent;
    };
    // A bare number is seconds: "30" selects even the file 60 seconds old, which 30 minutes would
    // not. "2h" and "120m" are both 7200 seconds and must select the same devices. "30d" is longer
    // than the oldest file's three days, so only the device without a location file is left.
    const Case cases[] = {
        {"30", {"1000000000000001", "1000000000000002", "1000000000000003", "1000000000000004"}},
        {"2h", {"1000000000000002", "1000000000000003", "1000000000000004"}},
        {"120m", {"1000000000000002", "1000000000000003", "1000000000000004"}},
        {"1d", {"1000000000000003", "1000000000000004"}},
        {"30d", {"1000000000000004"}},
    };
    for (const Case &c : cases) {
        FleetRun r = run_fleet({"--json", "--silent", c.duration, dir.path()});
        ASSERT_EQ(r.status, 0) << r.out;
        std::vector<std::string> got;
        // Collected in the order of devices and not of the output, so the comparison does not
        // depend on how the rows are sorted.
        for (const Device &d : devices)
            if (!row_of(r.out, d.imei).empty())
                got.push_back(d.imei);
        EXPECT_EQ(got, c.silent) << "--silent " << c.duration;
    }
    // Durations that are none.
    for (const char *bad : {"", "2x", "-5", "h", "2h30m", "99999999999999999999d"}) {
        // The refused forms are no text at all, an unknown unit, a negative number, a unit without
        // a number, two units together, and a number too large for 64 bits.
        FleetRun r = run_fleet({"--silent", bad, dir.path()});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.out.find("tracker_fleet: duration refused"), std::string::npos) << r.out;
    }
}

TEST(Fleet, JsonRowsCarryTheLastReportEventStatusAndTheLastDaysCount)
{
    Folder dir;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // A day and a half of reports every ten minutes; the last 144 of them
    // within the day. The file is made long enough that the search starts
    // from its end.
    std::string gps(300000, '\n');
    int within = 0;
    // The reports run from 129600 to 600 seconds ago, 216 lines in all. The one exactly 86400
    // seconds old fails the strict comparison, which leaves 143 in within.
    for (int64_t t = now - 36 * 3600; t <= now - 300; t += 600) {
        gps += stamp(t) + ",44.444443,-55.555557,60,197,21,76\n";
        within += t > now - 86400;
    }
    // Were this unfinished line taken, the row would show latitude 45.5 instead of the 44.444443
    // expected below, and the count would be one too high.
    gps += stamp(now) + ",45.5,";  // a line being written: not taken
    struct Case {
        const char *what;
        const char *imei;
        std::vector<std::pair<std::string, std::string>> files;  // suffix, content
        std::vector<std::string> expected;                        // parts of the row
    };
    const Case cases[] = {
        {"a device with every file",
         "2000000000000001",
         {{".gps.txt", gps},
          {".event.txt", stamp(now - 7200) + ",1.000000,2.000000,9,tracker removed\n"},
          {".status.txt", "Battery: 4.02V\r\nPower: on"}},
         {"\"online\":false", "\"since\":null", "\"latitude\":44.444443,\"longitude\":-55.555557",
          "\"reports_24h\":" + std::to_string(within), "\"kind\":\"tracker removed\"",
          "\"status\":\"Battery: 4.02V  Power: on\"", "\"time\":\"" + stamp(now - 7200) + "\"",
          "\"bytes\":"}},
        {"a device that only logged in", "2000000000000002", {{".log.txt", "x\n"}},
         {"\"last_report\":null", "\"last_event\":null", "\"status\":null", "\"reports_24h\":0", "\"bytes\":2}"}},
        {"a location file of lines that are no reports", "2000000000000003", {{".gps.txt", "garbage\n\"quoted\"\n"}},
         {"\"last_report\":null", "\"reports_24h\":0"}},
        {"a status text with a quote and a byte beyond ASCII", "2000000000000004",
         {{".status.txt", "say \"hi\" \xe9"}}, {"\"status\":\"say \\\"hi\\\" \\u00e9\""}},
    };
    for (const Case &c : cases)
        for (const auto &[suffix, content] : c.files)
            dir.write(std::string(c.imei) + suffix, content, now - 60);
    // Files of no device: no row.
    dir.write("0123.gps.txt", "x\n", now);
    // Sixteen characters like a device's name, but z is no hexadecimal digit.
    dir.write("20000000000000zz.gps.txt", "x\n", now);
    FleetRun r = run_fleet({"--json", dir.path()});
    ASSERT_EQ(r.status, 0) << r.out;
    // One newline for each of the four devices: no heading, and nothing for the two files above.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    for (const Case &c : cases) {
        std::string row = row_of(r.out, c.imei);
        ASSERT_FALSE(row.empty()) << c.what << "\n" << r.out;
        for (const std::string &part : c.expected)
            EXPECT_NE(row.find(part), std::string::npos) << c.what << ": " << part << "\n" << row;
    }
}

// The last day's count is read from the file's end, through a read whose
// reach the newest stamps estimate, or through the date search when they
// mislead. Whatever the way, the count is that of the lines stamped within
// the day. No line lies within two minutes of the day's start, so that the
// second between this clock and the program's does not matter.
TEST(Fleet, TheLastDaysCountIsExactWhateverThePaceOfTheReports)
{
    Folder dir;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    const int64_t day_start = now - 86400;
    // Reports from "from" seconds ago down to "to" seconds ago, one each "every" seconds, so from
    // is the larger number.
    struct Span {
        int64_t from, to, every;  // seconds before now
    };
    struct Case {
        const char *what;
        std::vector<Span> spans;  // oldest first
        const char *line_end = "\n";
        bool junk = false;        // a line without a stamp after each tenth report
    };
    // The third case, for example, has 4281 reports ten seconds apart, then 71 ten minutes apart,
    // all within the day. Judged by the newest stamps alone, the day would seem to need far fewer
    // bytes than it does. The fourth turns this round with 1423 reports in the last two hours.
    const Case cases[] = {
        {"a few lines, the whole file within the tail", {{3 * 86400, 600, 3 * 3600}}},
        {"a steady pace, the day reaching far beyond the tail", {{2 * 86400, 60, 120}}},
        {"dense early in the day, sparse lately: the tail underestimates the day",
         {{86000, 12 * 3600, 10}, {12 * 3600 - 600, 60, 600}}},
        {"sparse early, dense lately: the tail overestimates the day",
         {{3 * 86400, 7200, 1800}, {7200 - 30, 60, 5}}},
        {"nothing within the day, a long history before it", {{5 * 86400, 86400 + 600, 60}}},
        {"carriage returns and lines without a stamp", {{2 * 86400, 60, 300}}, "\r\n", true},
    };
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string gps;
        int64_t within = 0, k = 0;
        for (const Span &span : c.spans)
            for (int64_t ago = span.from; ago >= span.to; ago -= span.every) {
                int64_t t = now - ago;
                // In the steady case this drops the report exactly 86400 seconds old and keeps its
                // neighbours 120 seconds to either side, leaving 719 within the day.
                if (t > day_start - 120 && t < day_start + 120)
                    continue;
                gps += stamp(t) + ",44.444443,-55.555557,60,197,21,76" + c.line_end;
                within += t > day_start;
                // k moves only in the case with junk. The added line is not counted in within, so
                // it must not change the program's count either.
                if (c.junk && ++k % 10 == 0)
                    gps += std::string("no stamp here") + c.line_end;
            }
        char imei[17];
        // The two digits of i complete a sixteen-digit IMEI, and the last byte is for the
        // terminator. Files of earlier cases stay in the folder under their own IMEI and do not
        // disturb the row looked up.
        snprintf(imei, sizeof imei, "40000000000000%02zu", i);
        dir.write(std::string(imei) + ".gps.txt", gps, now - 60);
        FleetRun r = run_fleet({"--json", dir.path()});
        ASSERT_EQ(r.status, 0) << r.out;
        std::string row = row_of(r.out, imei);
        // The comma makes the number match whole: 71 would otherwise be found in 719.
        EXPECT_NE(row.find("\"reports_24h\":" + std::to_string(within) + ","), std::string::npos)
            << c.what << ": " << within << " expected, " << gps.size() << " bytes\n" << row;
    }
}

TEST(Fleet, SortsByLastSeenOldestFirstAndRefusesUnknownOptions)
{
    Folder dir;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // By age the order is 2, 3, 1, which is neither the order of the IMEIs nor that in which the
    // files are written, so a wrong sort shows.
    dir.write("3000000000000001.log.txt", "x\n", now - 10);
    dir.write("3000000000000002.log.txt", "x\n", now - 1000);
    dir.write("3000000000000003.log.txt", "x\n", now - 100);
    FleetRun r = run_fleet({"--sort", "last-seen", dir.path()});
    ASSERT_EQ(r.status, 0) << r.out;
    size_t a = r.out.find("3000000000000002"), b = r.out.find("3000000000000003"), c = r.out.find("3000000000000001");
    EXPECT_TRUE(a < b && b < c) << r.out;
    EXPECT_EQ(r.out.substr(0, 4), "IMEI");
    FleetRun by_imei = run_fleet({"--sort", "imei", dir.path()});
    EXPECT_LT(by_imei.out.find("3000000000000001"), by_imei.out.find("3000000000000002"));

    struct Bad {
        std::vector<std::string> args;
        const char *line;
    };
    const Bad bad[] = {
        {{"--sort", "name"}, "tracker_fleet: sort key unknown: last-seen or imei, not \"name\"\n"},
        {{"--color"}, "tracker_fleet: option unknown: \"--color\"\n"},
        {{"--silent"}, "tracker_fleet: option needs a value: \"--silent\"\n"},
        {{"a", "b"}, "tracker_fleet: one folder only, not also \"b\"\n"},
    };
    for (const Bad &c : bad) {
        FleetRun run = run_fleet(c.args);
        EXPECT_EQ(run.status, 2);
        // Compares the first line with its newline. Output without a newline makes npos + 1 wrap
        // to 0, and the empty string then fails the comparison.
        EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.line);
        EXPECT_NE(run.out.find("usage: tracker_fleet"), std::string::npos);
    }
    // A missing folder gives status 1 and its message alone, while wrong arguments give 2 and the
    // usage text as well.
    FleetRun missing = run_fleet({dir.file("none")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "tracker_fleet: " + dir.file("none") + ": No such file or directory\n");
}

// The node_exporter program of Debian's prometheus-node-exporter; empty when
// it is not installed.
std::string node_exporter_path()
{
    for (const char *p : {"/usr/bin/prometheus-node-exporter", "/usr/sbin/prometheus-node-exporter"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

// The body of GET path from 127.0.0.1:port, or empty when nobody answers.
std::string http_get(int port, const std::string &path)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string reply;
    // A refused connection is expected while the exporter is still starting; it leaves reply
    // empty, and metrics_with tries again.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        // With HTTP/1.0 and no request to keep the connection, the server closes it after the
        // answer, so reading until end of file gets the whole reply.
        std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0)
                reply.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    // The first blank line ends the headers; the body starts after its four characters.
    size_t body = reply.find("\r\n\r\n");
    return body == std::string::npos ? "" : reply.substr(body + 4);
}

// node_exporter on loopback with only its textfile collector, over folder.
class NodeExporter {
  public:
    NodeExporter(const std::string &program, const std::string &folder)
    {
        // Chosen before the fork, so that parent and child both know the port.
        port_ = tracker::free_port();
        pid_ = fork();
        if (pid_ == 0) {
            std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
            std::string dir = "--collector.textfile.directory=" + folder;
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            // The defaults are switched off first and the textfile collector alone is switched on
            // again, which keeps the page free of the machine's own figures.
            execl(program.c_str(), program.c_str(), listen.c_str(), "--collector.disable-defaults",
                  "--collector.textfile", dir.c_str(), static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit ends the forked copy at once, without running
            // the test program's exit handlers or flushing its inherited output a second time.
            _exit(127);
        }
    }
    ~NodeExporter()
    {
        // The check matters when fork has failed: kill with -1 would signal every process this
        // user may signal. waitpid then reaps the exporter, so none outlives its test.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The /metrics page once it holds text, or the last one after the deadline.
    std::string metrics_with(const std::string &text) const
    {
        std::string page;
        for (int waited = 0; waited < kWaitMs; waited += 100) {
            page = http_get(port_, "/metrics");
            if (page.find(text) != std::string::npos)
                break;
            usleep(100000);
        }
        return page;
    }

  private:
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST(Fleet, NodeExporterServesTheServersCountsAndTheFleetFromItsTextfileFolder)
{
    std::string program = node_exporter_path();
    if (program.empty())
        GTEST_SKIP() << "node_exporter is not installed (Debian package prometheus-node-exporter)";
    // Declared before the server and the exporter, so it is destroyed after them and the folder
    // stays until both have been shut down.
    Folder textfiles;
    ServerProcess server(tracker::ServerOptions()
                             .on_real_clock()
                             .with_env("TRACKER_METRICS_FILE", textfiles.file("tracker_server.prom"))
                             .with_env("TRACKER_METRICS_INTERVAL", "1"));
    Client client(server.port());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs).substr(0, 10), tracker::short_packet(0x01, "", 1));
    ASSERT_TRUE(client.send(tracker::short_packet(0x12, tracker::location_data(), 2)));
    // No reply to the location packet is read, so its stamp in the file is the sign that the
    // report has been stored and tracker_fleet can be run.
    ASSERT_TRUE(server.wait_for_file(std::string(kImei) + ".gps.txt", "2024-05-06T07:08:09Z", kWaitMs));
    // The file is written once, while client is still connected, so its rows say online; later
    // scrapes read that same snapshot.
    FleetRun fleet =
        run_fleet({"--prometheus", "--output", textfiles.file("tracker_fleet.prom"), server.dir()});
    ASSERT_EQ(fleet.status, 0) << fleet.out;

    NodeExporter exporter(program, textfiles.path());
    // Waits for the server's count because the server rewrites its file by itself and an early
    // page may still lack the report; the fleet's file is already complete.
    std::string page = exporter.metrics_with("tracker_reports_stored_total{file=\"location\"} 1\n");
    // The newline after each value keeps 1 from matching 10. The last value is
    // 2024-05-06T07:08:09Z as seconds since 1970, 1714979289, in the exponent form in which the
    // exporter prints large numbers.
    for (const std::string &line : {
             std::string("tracker_reports_stored_total{file=\"location\"} 1\n"),
             std::string("tracker_connections 1\n"),
             std::string("tracker_connections_accepted_total 1\n"),
             std::string("tracker_connections_refused_total{reason=\"allow_list\"} 0\n"),
             std::string("tracker_device_online{imei=\"") + kImei + "\"} 1\n",
             std::string("tracker_fleet_devices{state=\"online\"} 1\n"),
             std::string("tracker_device_last_report_timestamp_seconds{imei=\"") + kImei + "\"} 1.714979289e+09\n",
         })
        EXPECT_NE(page.find(line), std::string::npos) << line << page;
    // Both files were read without an error.
    EXPECT_NE(page.find("\nnode_textfile_scrape_error 0\n"), std::string::npos) << page;
}

} // namespace
