// SPDX-License-Identifier: Apache-2.0
// A tracker's session with the running tracker_server: the bytes on the wire
// and the device files that the server leaves in its working directory.
#include "server_process.h"
#include "setup_commands.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::from_hex;
using tracker::server_command;
using tracker::server_commands;
using tracker::setup_texts;
using tracker::ServerOptions;
using tracker::ServerProcess;
using tracker::short_packet;

constexpr int kWaitMs = tracker::kEventWaitMs;
constexpr int kPaceMs = 50;  // between sends meant to reach the server as separate reads
constexpr const char *kImei = "0123456789ABCDEF";
constexpr const char *kHost = "gw.example.net";
constexpr int64_t kStart = 1717200000;  // 2024-06-01T00:00:00Z

const std::string kGps = std::string(kImei) + ".gps.txt";
const std::string kLog = std::string(kImei) + ".log.txt";
const std::string kEvent = std::string(kImei) + ".event.txt";
const std::string kCommand = std::string(kImei) + ".command.txt";
const std::string kCommandOffset = std::string(kImei) + ".command.offset";
const std::string kPresence = std::string(kImei) + ".presence";
const std::string kCommandOutput = std::string(kImei) + ".command-output.txt";
const std::string kStatus = std::string(kImei) + ".status.txt";

const std::string kLocationLine = "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n";

// The login reply for serial 00 01, byte for byte.
const Bytes kLoginReply = from_hex("78 78 05 01 00 01 D9 DC 0D 0A");

Bytes reply(uint8_t protocol, uint16_t serial) { return short_packet(protocol, "", serial); }
Bytes location(uint16_t serial) { return short_packet(0x12, tracker::location_data(), serial); }

// An alarm with 8 bytes of cell data and the status word 46 04 03 02:
// status byte 0x46, alarm byte 0x02 ("tracker removed").
Bytes alarm(uint16_t serial)
{
    return short_packet(0x16,
                        from_hex("18 05 06 07 08 0A"      // 2024-05-06T07:08:10Z
                                 "C5"                     // not read
                                 "04 C4 B4 00 05 F5 E0 FF" // latitude, longitude
                                 "3C 15 4C"               // speed, course/status word: north, east, a fix
                                 "08 01 02 03 04 05 06 07 08" // cell data length and data
                                 "46 04 03 02"),          // status word
                        serial);
}
const std::string kEventLine = "2024-05-06T07:08:10Z,44.444443,55.555557,60,tracker removed\n";

// Status byte 0xAD: acc 1, charged 0, alarm 1, located 5, power 0, voltage 1.
Bytes status_packet(uint16_t serial) { return short_packet(0x13, from_hex("AD 06 04 00"), serial); }


// Replaces the leading UTC stamp "YYYY-MM-DDTHH:MM:SSZ," of every line by
// "<T>,". A line without one is left as it is, so the comparison shows it.
std::string scrub_stamps(const std::string &text)
{
    static const std::string shape = "dddd-dd-ddTdd:dd:ddZ,";
    std::string out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        bool stamped = line.size() >= shape.size();
        for (size_t i = 0; stamped && i < shape.size(); i++)
            stamped = shape[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i];
        out += stamped ? "<T>," + line.substr(shape.size()) : line;
        if (!in.eof())
            out += "\n";
    }
    return out;
}

std::set<std::string> files_in(const std::string &dir)
{
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// A device that stored a location at t counts as recently seen: its login is
// answered without setup commands.
void seen_at(const ServerProcess &server, int64_t t, const std::string &content = "")
{
    server.place_file(kGps, content);
    server.set_mtime(kGps, t);
}

// An operator adds lines to the command file the ordinary way: append, close.
void append_commands(const ServerProcess &server, const std::string &lines)
{
    std::ofstream out(server.path(kCommand), std::ios::binary | std::ios::app);
    out << lines;
}

TEST(TrackerSession, RepliesDoNotDependOnHowTheStreamIsCut)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    const Bytes first = status_packet(2), second = status_packet(3);
    Bytes bad_stop = first;
    bad_stop[bad_stop.size() - 1] = 0x0B;
    Bytes bad_checksum = first;
    bad_checksum[bad_checksum.size() - 3] ^= 0x01;

    struct Case {
        const char *name;
        std::vector<Bytes> sends;
    };
    const Case cases[] = {
        {"one packet per send", {first, second}},
        {"both packets in one send", {first + second}},
        {"split inside the header", {first.substr(0, 3), first.substr(3) + second}},
        {"split inside the checksum", {first.substr(0, first.size() - 3), first.substr(first.size() - 3), second}},
        {"one byte per send", {}},
        {"stray bytes ahead", {"ab" + first + second}},
        {"more stray bytes than the input buffer holds", {Bytes(5000, 'z') + first + second}},
        // A packet with a wrong end is still handled, and framing goes on after it.
        {"wrong stop bytes", {bad_stop + second}},
        {"wrong checksum", {bad_checksum + second}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> sends = c.sends;
        if (sends.empty())
            for (char b : first + second)
                sends.push_back(Bytes(1, b));
        Client client(server.port());
        for (const Bytes &part : sends) {
            ASSERT_TRUE(client.send(part));
            usleep(kPaceMs * 1000 / static_cast<int>(sends.size()));
        }
        EXPECT_EQ(tracker::to_hex(client.read_exactly(20, kWaitMs)), tracker::to_hex(reply(0x13, 2) + reply(0x13, 3)));
    }
    EXPECT_EQ(files_in(server.dir()), std::set<std::string>{}) << "no device has logged in";
}

TEST(TrackerSession, LoginIsAnsweredAndFollowedBySetupCommandsUnlessTheDeviceReportedLately)
{
    struct Case {
        const char *name;
        std::optional<std::string> host;
        std::optional<int64_t> location_age;  // seconds; none: no location file
        bool setup;
    };
    const Case cases[] = {
        {"new device", kHost, std::nullopt, true},
        {"new device, no server host: no SERVER command", std::nullopt, std::nullopt, true},
        {"location stored 300 s ago", kHost, 300, false},
        {"location stored 301 s ago", kHost, 301, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ServerOptions options = ServerOptions().frozen(kStart);
        options.server_host = c.host;
        ServerProcess server(options);
        if (c.location_age)
            seen_at(server, kStart - *c.location_age);
        Client client(server.port());
        // The status reply closes what the login brought.
        ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1) + status_packet(2)));
        Bytes expected = kLoginReply + (c.setup ? server_commands(setup_texts(c.host, server.port())) : "") + reply(0x13, 2);
        EXPECT_EQ(tracker::to_hex(client.read_exactly(expected.size(), kWaitMs)), tracker::to_hex(expected));
    }
}

TEST(TrackerSession, NothingIsWrittenBeforeTheLogin)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    Client client(server.port());
    ASSERT_TRUE(client.send(location(1) + alarm(2) + tracker::command_response_packet("Battery:4.10V", 3) +
                            status_packet(4)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 4));
    EXPECT_EQ(files_in(server.dir()), std::set<std::string>{});
    EXPECT_EQ(server.stderr_text(), "");
}

TEST(TrackerSession, DeviceFileIsCreatedByItsFirstWriteAfterTheLogin)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    Client client(server.port());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1) + status_packet(2)));
    Bytes answer = kLoginReply + server_commands(setup_texts(kHost, server.port())) + reply(0x13, 2);
    ASSERT_EQ(client.read_exactly(answer.size(), kWaitMs), answer);
    // The offset file is taken at the login: it makes this connection the
    // one that reads the device's commands.
    EXPECT_EQ(files_in(server.dir()), (std::set<std::string>{kLog, kCommandOffset, kPresence}));

    ASSERT_TRUE(client.send(location(3) + status_packet(4)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 4));
    EXPECT_EQ(files_in(server.dir()), (std::set<std::string>{kLog, kGps, kCommandOffset, kPresence}));
    EXPECT_EQ(server.read_file(kGps), kLocationLine);
}

TEST(TrackerSession, DeviceFilesKeepTheirContentAndGrowAtTheEnd)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    seen_at(server, time(nullptr), "2024-05-01T00:00:00Z,1.000000,2.000000,0,0,0,0\n");
    server.place_file(kEvent, "2024-05-01T00:00:00Z,1.000000,2.000000,0,speeding\n");
    server.place_file(kLog, "earlier line\n");

    Client client(server.port());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1) + location(2) + alarm(3) + status_packet(4)));
    ASSERT_EQ(client.read_exactly(20, kWaitMs), kLoginReply + reply(0x13, 4));

    EXPECT_EQ(server.read_file(kGps), "2024-05-01T00:00:00Z,1.000000,2.000000,0,0,0,0\n" + kLocationLine);
    EXPECT_EQ(server.read_file(kEvent), "2024-05-01T00:00:00Z,1.000000,2.000000,0,speeding\n" + kEventLine);
    std::string log = scrub_stamps(server.read_file(kLog));
    EXPECT_EQ(log.substr(0, log.find('\n', log.find('\n') + 1) + 1),
              "earlier line\n<T>,imei recieved: 0123456789ABCDEF \n");
}

TEST(TrackerSession, AnUnwritableDirectoryIsSaidOnceAndNothingIsLostOnceItCanBeWritten)
{
    ServerProcess server(ServerOptions().with_server_host(kHost).in_unwritable_dir());
    Client client(server.port());
    Bytes packets = tracker::login_packet(kImei, 1) + location(2) + alarm(3);
    for (uint16_t serial = 4; serial < 24; serial++)
        packets += status_packet(serial);
    ASSERT_TRUE(client.send(packets));
    ASSERT_TRUE(server.wait_for_stderr("failed to open file for append: ./0123456789ABCDEF.log.txt\n"));
    // The login reply waits for its log line; the rest waits in TCP.
    EXPECT_EQ(tracker::to_hex(client.read_for(1500)), "");
    EXPECT_EQ(server.stderr_text(), "failed to open file for append: ./0123456789ABCDEF.log.txt\n"
                                    "cannot publish presence ./0123456789ABCDEF.presence: Permission denied\n");

    ASSERT_EQ(chmod(server.dir().c_str(), 0777), 0);
    Bytes answer = kLoginReply + server_commands(setup_texts(kHost, server.port()));
    for (uint16_t serial = 4; serial < 24; serial++)
        answer += reply(0x13, serial);
    EXPECT_EQ(tracker::to_hex(client.read_exactly(answer.size(), kWaitMs)), tracker::to_hex(answer));
    EXPECT_EQ(server.read_file(kGps), kLocationLine);
    EXPECT_EQ(server.read_file(kEvent), kEventLine);
    // The login's own line is kept, after any line about the command file's state.
    EXPECT_NE(scrub_stamps(server.read_file(kLog)).find("<T>,imei recieved: 0123456789ABCDEF \n"), std::string::npos);
    EXPECT_EQ(server.stderr_text(), "failed to open file for append: ./0123456789ABCDEF.log.txt\n"
                                    "cannot publish presence ./0123456789ABCDEF.presence: Permission denied\n"
                                    "resumed writing to ./0123456789ABCDEF.log.txt\n");
    // The device is told online once the folder can be written.
    EXPECT_NE(server.read_file(kPresence).find("address=127.0.0.1\n"), std::string::npos);
}

TEST(TrackerSession, IdleLineIsAskedForItsStatusOnlyAfterMoreThan300Seconds)
{
    // The server's zone is not UTC, and its stamps must not follow it.
    ServerProcess server(ServerOptions().with_server_host(kHost).frozen(kStart).with_env("TZ", "XST-5:30"));
    seen_at(server, kStart);
    Client client(server.port());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs), kLoginReply);

    // A command makes the server poll at 300 s; a due status request would
    // be queued in that same step, right behind the command.
    server.freeze_clock(kStart + 300);
    server.place_file(kCommand, "VERSION#\n");
    Bytes command = server_command("VERSION#\n");
    ASSERT_EQ(client.read_exactly(command.size(), kWaitMs), command);
    EXPECT_EQ(tracker::to_hex(client.read_for(500)), "");

    server.freeze_clock(kStart + 301);
    Bytes status_request = from_hex("78 78 11 80 0B 00 00 00 00 53 54 41 54 55 53 23 00 00 73 12 0D 0A");
    EXPECT_EQ(tracker::to_hex(client.read_exactly(status_request.size(), kWaitMs)), tracker::to_hex(status_request));
    ASSERT_TRUE(server.wait_for_file(kLog, tracker::log_dump(status_request)));
    std::string log = server.read_file(kLog);
    EXPECT_NE(log.find("2024-06-01T00:05:01Z,sent response: " + tracker::log_dump(status_request) + "\n"), std::string::npos)
        << log;
}

TEST(TrackerSession, TrackerIsServedFromLoginToCommandResponse)
{
    ServerProcess server(ServerOptions().with_server_host(kHost));
    Client client(server.port());
    const std::vector<std::string> setup = setup_texts(kHost, server.port());

    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1)));
    Bytes answer = kLoginReply + server_commands(setup);
    EXPECT_EQ(tracker::to_hex(client.read_exactly(answer.size(), kWaitMs)), tracker::to_hex(answer));

    const Bytes reports[] = {location(2), alarm(3), status_packet(4)};
    ASSERT_TRUE(client.send(reports[0] + reports[1] + reports[2]));
    EXPECT_EQ(client.read_exactly(10, kWaitMs), reply(0x13, 4));

    // An empty line and a one-letter line are no commands; the last line
    // needs no line end: it goes once the file has been still for a second.
    append_commands(server, "STATUS#\n\nx\nGMT,W,1,0#");
    Bytes sent = server_command("STATUS#\n") + server_command("GMT,W,1,0#");
    EXPECT_EQ(tracker::to_hex(client.read_exactly(sent.size(), kWaitMs)), tracker::to_hex(sent));

    const std::string text = "Battery:4.10V,NORMAL; GPRS:Link Up; GSM Signal Level:Strong";
    const Bytes response = tracker::command_response_packet(text, 5);
    ASSERT_TRUE(client.send(response));
    ASSERT_TRUE(server.wait_for_file(kStatus, text));
    client.close();
    ASSERT_TRUE(server.wait_for_stdout("client closed the connection\n"));

    EXPECT_EQ(files_in(server.dir()),
              (std::set<std::string>{kGps, kLog, kEvent, kCommand, kCommandOffset, kCommandOutput, kStatus, kPresence}));
    EXPECT_EQ(server.read_file(kGps), kLocationLine);
    EXPECT_EQ(server.read_file(kEvent), kEventLine);
    EXPECT_EQ(server.read_file(kCommand), "");
    EXPECT_EQ(scrub_stamps(server.read_file(kCommandOutput)), "<T>," + text + "\n");
    EXPECT_EQ(server.read_file(kStatus), text + "\n");

    std::string log = "<T>,imei recieved: 0123456789ABCDEF \n"
                      "<T>,sent response: " + tracker::log_dump(kLoginReply) + "\n";
    for (const std::string &command : setup)
        log += "<T>,sent response: " + tracker::log_dump(server_command(command)) + "\n";
    auto received = [&](const Bytes &packet) {
        log += "<T>,packet recieved.\n<T>,current packet: " + tracker::log_dump(packet) + "\n";
    };
    received(reports[0]);
    log += "<T>,got information package 12 data starting with c5 4\n"
           "<T>,got gps/lbs merged info \n"
           "<T>,got gps info, lat/long: 44.444443 55.555557\n";
    received(reports[1]);
    log += "<T>,got information package 16 data starting with c5 4\n"
           "<T>,got alarm, info 46 4 3 2\n"
           "<T>,got alarm, lat/long: 44.444443 55.555557\n"
           "<T>,got status package, acc: 0  charged: 1 alarm:1 located: 0 power: 1 voltage: 0\n";
    received(reports[2]);
    log += "<T>,got status package, acc: 1  charged: 0 alarm:1 located: 5 power: 0 voltage: 1\n"
           "<T>,sent response: " + tracker::log_dump(reply(0x13, 4)) + "\n"
           "<T>,sent response: " + tracker::log_dump(server_command("STATUS#\n")) + "\n"
           "<T>,sent response: " + tracker::log_dump(server_command("GMT,W,1,0#")) + "\n";
    // A long-form packet's trace shows its two length bytes but not its protocol number.
    received(response.substr(0, 4) + response.substr(5));
    log += "<T>,package data as ascii : \\x00 \\x00 \\x00 \\x00 \\x00 ";
    for (char b : text)
        log += std::string(1, b) + " ";  // the text holds no byte that is escaped
    log += "\n<T>,command response of length " + std::to_string(5 + text.size()) + " : " + text + "\n";
    EXPECT_EQ(scrub_stamps(server.read_file(kLog)), log);
}

} // namespace
