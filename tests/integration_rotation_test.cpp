// SPDX-License-Identifier: Apache-2.0
// Rotation under a running tracker_server: the shipped logrotate stanza,
// forced several times while trackers report, loses and doubles nothing, and
// tracker_export reads the rotated files back as one history; a rename is
// followed through the parent's folder watch, and without one.
#include "files.h"
#include "inotify_limit.h"
#include "server_process.h"
#include "shell.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;
using tracker::shell;

constexpr int kTrackers = 3;
constexpr int kReports = 400;    // per tracker; distinct and in time order below 3,600
constexpr int kRotations = 4;
constexpr int kWaitMs = 60000;   // only bounds the waits: the machine may be busy

std::string imei_of(int t) { return "035000000000000" + std::to_string(t + 1); }

bool have_logrotate()
{
    std::string out;
    return shell("logrotate --version", out) == 0;
}

// The shipped stanza, pointed at the test's folder and run as the test's own
// user and group.
std::string stanza_for(const std::string &dir)
{
    std::string text = tracker::read_file(LOGROTATE_STANZA);
    for (size_t at; (at = text.find("/var/lib/tracker-gateway")) != std::string::npos;)
        text.replace(at, 24, dir);
    size_t su = text.find("su tracker-gateway tracker-gateway");
    while (su != std::string::npos) {
        text.replace(su, 34, "su root root");
        su = text.find("su tracker-gateway tracker-gateway");
    }
    return text;
}

// The names in dir that begin with prefix, in the order logrotate gives
// their dates: oldest first.
std::vector<std::string> names_with_prefix(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Everything stored under a device file's name: its rotated files oldest
// first, decompressed, then the live file.
std::string history(const std::string &dir, const std::string &name)
{
    std::string text;
    for (const std::string &n : names_with_prefix(dir, name + "-")) {
        std::string out;
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".gz") == 0)
            shell("gzip -dc '" + dir + "/" + n + "'", out);
        else
            out = tracker::read_file(dir + "/" + n);
        text += out;
    }
    return text + tracker::read_file(dir + "/" + name);
}

// Every line begins with the server's stamp and ends with a line end.
// Returns the first line that does not, or "".
std::string first_torn_line(const std::string &text)
{
    if (!text.empty() && text.back() != '\n')
        return "no line end at the end";
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        if (line.size() < 21 || line[4] != '-' || line[10] != 'T' || line[19] != 'Z' || line[20] != ',')
            return line;
        at = nl + 1;
    }
    return "";
}

std::string expected_lines()
{
    std::string all;
    for (int i = 0; i < kReports; i++)
        all += tracker::numbered_location_line(i);
    return all;
}

// Logs a tracker in and sends it reports 0 to count - 1, each waited for in
// its location file; returns the lines stored.
std::string log_in_and_report(const ServerProcess &server, Client &client, int count)
{
    EXPECT_TRUE(client.send(tracker::login_packet(imei_of(0), 1)));
    EXPECT_TRUE(server.wait_for_file(imei_of(0) + ".log.txt", "imei recieved", kWaitMs));
    std::string lines;
    for (int i = 0; i < count; i++) {
        client.send(tracker::short_packet(0x12, tracker::numbered_location_data(i), static_cast<uint16_t>(i + 2)));
        lines += tracker::numbered_location_line(i);
        EXPECT_TRUE(server.wait_for_file(imei_of(0) + ".gps.txt", lines, kWaitMs)) << "report " << i;
    }
    return lines;
}

// The reports so far are stored, the location file is renamed, and once
// ready() holds the next report must go to a new file at the name.
void expect_next_report_in_new_file(const ServerProcess &server, Client &client, const std::function<void()> &ready)
{
    constexpr int kBefore = 5;
    const std::string gps = imei_of(0) + ".gps.txt", rotated = gps + "-20260101-1767225600";
    std::string before = log_in_and_report(server, client, kBefore);
    ASSERT_EQ(rename(server.path(gps).c_str(), server.path(rotated).c_str()), 0);
    ready();
    client.send(tracker::short_packet(0x12, tracker::numbered_location_data(kBefore), kBefore + 2));
    const std::string after = tracker::numbered_location_line(kBefore);
    EXPECT_TRUE(server.wait_for_file(gps, after, kWaitMs));
    EXPECT_EQ(server.read_file(gps), after);
    EXPECT_EQ(server.read_file(rotated), before);
}

} // namespace

// The parent's folder watch tells the connections of a rename; a connection
// then looks at its file's name and sends its next report to a new file. The
// parent takes the folder's events before it accepts connections, so a
// connection accepted after the rename marks the moment the parent knows.
TEST(Rotation, ARenameTheFolderWatchSawSendsTheNextReportToANewFile)
{
    ServerProcess server;
    Client client(server.port());
    std::unique_ptr<Client> marker;
    expect_next_report_in_new_file(server, client, [&] {
        marker = std::make_unique<Client>(server.port());
        ASSERT_TRUE(server.wait_for_stdout("Incoming connection accepted from", kWaitMs, 2));
    });
    EXPECT_EQ(server.stderr_text().find("renamed device files are not watched"), std::string::npos)
        << server.stderr_text();
}

// Without an inotify instance the parent cannot watch its folder: every
// append looks at the name, so the report right after the rename goes to
// the new file.
TEST(Rotation, WithoutTheFolderWatchEveryAppendLooksAtTheName)
{
    if (!tracker::can_limit_inotify(tracker::kMaxInotifyInstances, "0"))
        GTEST_SKIP() << "taking the server's inotify instances away needs root and a user namespace of the test's own";
    ServerProcess server(ServerOptions().before_exec_run(
        [] { return tracker::limit_inotify(tracker::kMaxInotifyInstances, "0"); }));
    EXPECT_TRUE(server.wait_for_stderr(
        "renamed device files are not watched: connections look at each name before every append\n"));
    Client client(server.port());
    expect_next_report_in_new_file(server, client, [] {});
}

// The export's CSV cut to its first seven columns, the stored line's own
// fields; the named columns after them are checked by the export's tests.
std::string raw_columns(const std::string &csv)
{
    std::string out;
    size_t at = 0;
    while (at < csv.size()) {
        size_t end = csv.find('\n', at);
        if (end == std::string::npos)
            end = csv.size();
        size_t cut = at;
        for (int commas = 0; cut < end; cut++)
            if (csv[cut] == ',' && ++commas == 7)
                break;
        out.append(csv, at, cut - at);
        out += '\n';
        at = end + 1;
    }
    return out;
}

TEST(Rotation, LogrotateWhileTrackersReportStoresEveryReportOnceAndExportReadsThemAll)
{
    if (!have_logrotate())
        GTEST_SKIP() << "logrotate is not installed (Debian package logrotate)";
#ifndef EXPORT_READS_GZIP
    GTEST_SKIP() << "tracker_export was built without zlib (Debian package zlib1g-dev)";
#endif
    ServerProcess server;
    std::string conf = server.outside_path("logrotate.conf");
    tracker::write_file(conf, stanza_for(server.dir()));
    std::string state = server.outside_path("logrotate.state");

    std::vector<std::unique_ptr<Client>> clients;
    for (int t = 0; t < kTrackers; t++) {
        clients.push_back(std::make_unique<Client>(server.port()));
        ASSERT_TRUE(clients.back()->send(tracker::login_packet(imei_of(t), 1)));
    }
    for (int t = 0; t < kTrackers; t++)
        ASSERT_TRUE(server.wait_for_file(imei_of(t) + ".log.txt", "imei recieved", kWaitMs));

    // The trackers report at a steady pace while logrotate runs beside them.
    std::atomic<int> sent{0};
    std::thread reporting([&] {
        for (int i = 0; i < kReports; i++) {
            for (auto &c : clients)
                c->send(tracker::short_packet(0x12, tracker::numbered_location_data(i), static_cast<uint16_t>(i + 2)));
            sent = i + 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    time_t last_rotation = 0;
    for (int r = 0; r < kRotations; r++) {
        // Rotations spread over the run, each in a second of its own: the
        // rotated name carries the second logrotate read somewhere between
        // its start and its end, so the next one starts after the second
        // the last one ended in (a slow start on a busy machine included).
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while ((sent < (r + 1) * kReports / (kRotations + 1) || time(nullptr) <= last_rotation) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::string out;
        EXPECT_EQ(shell("logrotate -f -s '" + state + "' '" + conf + "'", out), 0) << out;
        last_rotation = time(nullptr);
    }
    reporting.join();

    const std::string want = expected_lines();
    for (int t = 0; t < kTrackers; t++) {
        std::string gps = imei_of(t) + ".gps.txt";
        SCOPED_TRACE(gps);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        std::string got;
        while ((got = history(server.dir(), gps)).size() < want.size() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(got, want);
        // Rotated files: the latest plain, the ones before it compressed. A
        // rotation that found the file empty or not yet made again left it.
        std::vector<std::string> rotated = names_with_prefix(server.dir(), gps + "-");
        EXPECT_GE(rotated.size(), 2u);
        EXPECT_LE(rotated.size(), static_cast<size_t>(kRotations));
        for (size_t k = 0; k + 1 < rotated.size(); k++)
            EXPECT_EQ(rotated[k].substr(rotated[k].size() - 3), ".gz") << rotated[k];

        // Every diagnostic-log line is whole in whichever file it landed.
        std::string log = history(server.dir(), imei_of(t) + ".log.txt");
        EXPECT_EQ(first_torn_line(log), "");

        std::string csv;
        EXPECT_EQ(shell(std::string(TRACKER_EXPORT_PATH) + " --format csv --from 2024-05-06T00:00:00Z --to "
                            "2024-05-07T00:00:00Z '" + server.path(gps) + "'",
                        csv),
                  0)
            << csv;
        EXPECT_EQ(raw_columns(csv), "time,latitude,longitude,field1,field2,field3,field4\n" + want);
    }
}
