// SPDX-License-Identifier: Apache-2.0
// The short-form dispatcher, the login with its setup commands, and the
// location, alarm and status reports.
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "setup_commands.h"
#include "unit_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using tracker::Bytes;
using tracker::from_hex;
using tracker::short_packet;
using unit::kTestStamp;
using unit::read_file;

namespace {

// Builds a log line as it is stored: the fixture's fixed stamp, the text and a newline. Comparing
// with the whole line also shows that nothing stands between the stamp and the text, or between
// the text and the end of the line.
std::string line(const std::string &text) { return std::string(kTestStamp) + text + "\n"; }

// The login tests compare the bytes sent with this list, so its host and port have to agree with
// the settings in force. SetUp writes the same host; the port 9000 must be the one settings()
// holds when a test begins.
const std::vector<std::string> kSetup = tracker::setup_texts("gw.example.net", 9000);

class ProtocolTest : public unit::ConnectionTest {
  protected:
    // The base fixture is set up first, so the host written afterwards is the one in force when
    // the test body starts. It is read when a login sends its setup commands.
    void SetUp() override
    {
        unit::ConnectionTest::SetUp();
        snprintf(settings().server_host, sizeof settings().server_host, "gw.example.net");
    }
    // Tests here change the host, the port or the log level. Putting default settings back keeps
    // such a change from reaching the test that runs next.
    void TearDown() override
    {
        settings() = Settings{};
        unit::ConnectionTest::TearDown();
    }
    // Lines written after the login's own.
    std::string report_lines(const Bytes &packet)
    {
        login();
        // The mark is taken after the login, and the packet is run before the log is read again,
        // so the login's lines are cut off. The packet's own framing lines stay in the result,
        // which is why callers compare its end or search in it.
        size_t before = log().size();
        feed(packet);
        run();
        return log().substr(before);
    }
};


} // namespace

// Eight packed bytes give sixteen digits, high nibble first: 0x01 becomes "01" and 0xEF becomes
// "EF".
TEST(Imei, PackedNibblesBecomeUpperCaseHexDigits)
{
    // EXPECT_STREQ reads up to a zero byte, so the buffer size has to cover the sixteen digits and
    // a terminator.
    char out[kImeiText];
    // The temporary from from_hex lives until the end of the full expression, so its pointer holds
    // for the whole call. Kept for a later statement, it would dangle.
    convert_imei(reinterpret_cast<const uint8_t *>(from_hex("01 23 45 67 89 AB CD EF").data()), out);
    EXPECT_STREQ(out, "0123456789ABCDEF");
    // Puts 0, 9, A and F into both halves of a byte, where a wrong step from digits to letters or
    // a dropped leading zero would show.
    convert_imei(reinterpret_cast<const uint8_t *>(from_hex("FA 0F F0 9A A9 00 FF 5C").data()), out);
    EXPECT_STREQ(out, "FA0FF09AA900FF5C");
}

TEST_F(ProtocolTest, OnlyTheListedProtocolNumbersDoAnything)
{
    // The log file gets its name from a login, so without one there would be no lines to count
    // below.
    login();
    size_t before = log().size();
    // Eight bytes are enough to pass as a login (seven are refused as too short), so a number
    // routed to that handler by mistake would leave a trace instead of being turned away for its
    // length.
    const Bytes some_data = from_hex("00 01 02 03 04 05 06 07");
    for (int proto = 0; proto < 256; proto++) {
        bool handled = proto == 0x01 || proto == 0x10 || proto == 0x11 || proto == 0x12 || proto == 0x13 ||
                       proto == 0x16 || proto == 0x22 || proto == 0x26;
        if (handled)
            continue;
        // The queue is run after each packet, so a reply is pinned to the protocol number that
        // caused it.
        feed(short_packet(static_cast<uint8_t>(proto), some_data, 1));
        run();
        EXPECT_EQ(conn().out_len, 0u) << proto;
    }
    // Only the framing lines: two per packet, nothing from a handler.
    std::string text = log().substr(before);
    size_t lines = 0;
    for (char ch : text)
        lines += ch == '\n';
    // 256 numbers less the 8 handled ones leave 248 packets, so 496 lines. One extra line from a
    // handler breaks the count. A newly handled number has to be added to the condition above and
    // to the 8 here.
    EXPECT_EQ(lines, 2u * (256 - 8));
    EXPECT_EQ(text.find("information"), std::string::npos);
}

TEST_F(ProtocolTest, LoginNamesTheFilesRepliesAndSendsSetupToANewDevice)
{
    feed(tracker::login_packet(unit::kImei, 0x0001));
    run();
    EXPECT_EQ(conn().logged_in, 1);
    EXPECT_STREQ(conn().imei, unit::kImei);
    EXPECT_STREQ(conn().gps_path, "./0123456789ABCDEF.gps.txt");
    EXPECT_STREQ(conn().log_path, "./0123456789ABCDEF.log.txt");
    EXPECT_STREQ(conn().event_path, "./0123456789ABCDEF.event.txt");
    EXPECT_STREQ(conn().command_output_path, "./0123456789ABCDEF.command-output.txt");
    EXPECT_STREQ(conn().status_path, "./0123456789ABCDEF.status.txt");
    EXPECT_STREQ(conn().command_path, "./0123456789ABCDEF.command.txt");
    // The reply is spelled out: length 05 counts the protocol number (1 byte), the serial (2) and
    // the checksum (2), and the serial 00 01 is the login's own. The setup commands follow in the
    // same output because this device has no location file yet.
    EXPECT_EQ(take_output(), from_hex("78 78 05 01 00 01 D9 DC 0D 0A") + tracker::server_commands(kSetup));
    // The login packet's own trace was written before the login: the log begins with the login line.
    EXPECT_EQ(log().substr(0, std::string(kTestStamp).size() + 33),
              std::string(kTestStamp) + "imei recieved: 0123456789ABCDEF \n");
}

// The age of the location file stands for the time since the device last reported. The limit is
// exclusive: 300 seconds sends nothing, 301 sends the setup. A file dated in the future has a
// negative age, here -50, and counts as recent.
TEST_F(ProtocolTest, SetupIsSentOnlyWhenTheLocationFileIsOlderThan300Seconds)
{
    struct Case {
        int64_t age;
        bool setup;
    } cases[] = {{300, false}, {301, true}, {0, false}, {-50, false}};
    for (const Case &c : cases) {
        // Starts over on the same descriptor, so each case is the first login of its connection
        // and not a repeated one.
        new_connection(conn(), conn().fd, unit::test_clock());
        unit::write_file(path(".gps.txt"), "x\n");
        // The age is set after the write, because writing gives the file a new modification time.
        // The content "x" is no location line; the age alone decides.
        unit::set_age(path(".gps.txt"), c.age);
        // The serial has two different bytes, so a reply that swapped them would not match.
        feed(tracker::login_packet(unit::kImei, 0x0102));
        run();
        // The login is answered in each case; the setup commands are the part that depends on the
        // age.
        Bytes expected = short_packet(0x01, "", 0x0102) + (c.setup ? tracker::server_commands(kSetup) : "");
        EXPECT_EQ(take_output(), expected) << "age " << c.age;
    }
}

TEST_F(ProtocolTest, WithoutAServerHostTheServerCommandIsLeftOut)
{
    settings().server_host[0] = '\0';
    settings().port = 9123;
    feed(tracker::login_packet(unit::kImei, 1));
    run();
    std::vector<std::string> without = kSetup;
    // Entry 6 of the list is the SERVER command. If the order of the setup texts changes, this
    // index has to change with it.
    without.erase(without.begin() + 6);
    EXPECT_EQ(take_output(), short_packet(0x01, "", 1) + tracker::server_commands(without));

    snprintf(settings().server_host, sizeof settings().server_host, "h");
    // A second login on the same connection gets the setup again, since there is still no location
    // file. Its SERVER command carries the host and port set just above, so the settings are read
    // at the login and not kept from the connection's start.
    feed(tracker::login_packet(unit::kImei, 1));
    run();
    EXPECT_NE(take_output().find("SERVER,1,h,9123,0#"), std::string::npos);
}

TEST_F(ProtocolTest, ASecondLoginRenamesTheDeviceAndIsAnsweredAgain)
{
    login();
    feed(tracker::login_packet("FEDCBA9876543210", 0x0009));
    run();
    EXPECT_STREQ(conn().imei, "FEDCBA9876543210");
    EXPECT_STREQ(conn().status_path, "./FEDCBA9876543210.status.txt");
    // A reply without data takes ten bytes: two start bytes, length, protocol number, serial,
    // checksum and two stop bytes. The comparison relies on login() having left no output of its
    // own behind; what follows the ten bytes is not looked at here.
    EXPECT_EQ(take_output().substr(0, 10), short_packet(0x01, "", 0x0009));
}

TEST_F(ProtocolTest, ShortLoginAndStatusPacketsYieldNothingFromStaleBytes)
{
    login();
    feed(short_packet(0x01, from_hex("11 22 33 44 55 66 77"), 3));  // 7 bytes: not a login
    feed(short_packet(0x13, from_hex("46 00 00"), 4));               // answered, no status line
    run();
    EXPECT_STREQ(conn().imei, unit::kImei);
    // The output holds the status reply and nothing else, so the short login was not answered. Its
    // seven bytes were not completed from the earlier login either, as the unchanged IMEI shows.
    EXPECT_EQ(take_output(), short_packet(0x13, "", 4));
    EXPECT_NE(log().find("login packet too short: 7 data bytes"), std::string::npos);
    EXPECT_EQ(log().find("got status package"), std::string::npos);
}

TEST_F(ProtocolTest, ALocationReportBecomesOneLocationLineAndThreeLogLines)
{
    std::string lines = report_lines(short_packet(0x12, tracker::location_data(), 2));
    // The bytes 18 05 06 07 08 09 are the date, with 0x18 giving 24. 0x04C4B400 is 80,000,000,
    // which at 1,800,000 to the degree makes 44.4444; the last digits, 43 and not 44, come from
    // single precision. The line ends with the speed 60 and the raw bytes C5, 15 and 4C as 197, 21
    // and 76.
    EXPECT_EQ(read_file(path(".gps.txt")), "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n");
    std::string tail = line("got information package 12 data starting with c5 4") +
                       line("got gps/lbs merged info ") + line("got gps info, lat/long: 44.444443 55.555557");
    // Checked first because the subtraction below would wrap round for a shorter text, and substr
    // would then throw instead of giving a readable failure.
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(lines.substr(lines.size() - tail.size()), tail);
    EXPECT_EQ(conn().out_len, 0u);  // not answered
}

TEST_F(ProtocolTest, LocationLinesKeepTheirDigitsForAnyByteValues)
{
    // The second row drives the fields to their bounds. Year byte 0x64 is 100 and is written after
    // a fixed "20", hence 20100. Latitude FF FF FF FF is read as unsigned, 4,294,967,295 /
    // 1,800,000 = 2386.09, and gets its minus sign from the course/status word.
    struct Case {
        uint8_t proto;
        const char *data;
        const char *gps_line;
    } cases[] = {
        {0x10, "18 05 06 07 08 09 C5 04 C4 B4 00 05 F5 E0 FF 3C 15 4C",
         "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76"},
        // Extra bytes not read; a course/status word of 0 says south and east.
        {0x22, "64 0C 1F 17 3B 3B 00 FF FF FF FF 00 00 00 00 00 00 00 AA BB",
         "20100-12-31T23:59:59Z,-2386.093018,0.000000,0,0,0,0"},
    };
    login();
    std::string expected;
    for (const Case &c : cases) {
        feed(short_packet(c.proto, from_hex(c.data), 1));
        run();
        expected += std::string(c.gps_line) + "\n";
    }
    // Lines are appended in the order of the packets, so one comparison at the end covers both
    // rows.
    EXPECT_EQ(read_file(path(".gps.txt")), expected);
    // The merged-info line belongs to protocol 0x12; neither 0x10 nor 0x22 may write it.
    EXPECT_EQ(log().find("merged"), std::string::npos);
}

TEST_F(ProtocolTest, CoordinatesTakeTheirSignsFromTheCourseStatusWord)
{
    // Bytes 16-17: bits 0-9 course (332 here), bit 10 north, bit 11 west,
    // bit 12 a GPS fix. Only the signs of the coordinates follow the word;
    // its bytes are stored raw as ever.
    struct Case {
        const char *why;
        const char *coordinates;  // bytes 7-14
        // 0x154C has bit 10 set and bit 11 clear, so north and east. 0x1D4C adds bit 11 (west),
        // 0x114C drops bit 10 (south), and 0x194C does both.
        const char *word;         // bytes 16-17
        const char *position;     // latitude,longitude as stored
    } cases[] = {
        {"north east, a fix: the example line", "04 C4 B4 00 05 F5 E0 FF", "15 4C", "44.444443,55.555557"},
        {"north west", "04 C4 B4 00 05 F5 E0 FF", "1D 4C", "44.444443,-55.555557"},
        {"south east", "04 C4 B4 00 05 F5 E0 FF", "11 4C", "-44.444443,55.555557"},
        {"south west", "04 C4 B4 00 05 F5 E0 FF", "19 4C", "-44.444443,-55.555557"},
        {"zero has no sign, south west or not", "00 00 00 00 00 00 00 00", "19 4C", "0.000000,0.000000"},
        {"bit 12 clear (no fix) changes no sign", "04 C4 B4 00 05 F5 E0 FF", "05 4C", "44.444443,55.555557"},
    };
    login();
    uint16_t serial = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Bytes gps = from_hex(std::string("18 05 06 07 08 09 C5 ") + c.coordinates + " 3C " + c.word);
        Bytes word = from_hex(c.word);
        // The two word bytes go into the line as plain decimal numbers: 1D 4C ends it with
        // "29,76". The cast to uint8_t would keep a byte of 0x80 or more from turning negative
        // where char is signed.
        std::string raw = "60,197," + std::to_string(static_cast<uint8_t>(word[0])) + "," +
                          std::to_string(static_cast<uint8_t>(word[1]));
        std::string logged = c.position;
        // The log parts the coordinates with a blank where the files use a comma.
        logged[logged.find(',')] = ' ';

        size_t before = log().size();
        // Before the first case neither file exists, so this relies on read_file giving an empty
        // text for a missing file.
        size_t gps_before = read_file(path(".gps.txt")).size();
        size_t event_before = read_file(path(".event.txt")).size();
        feed(short_packet(0x10, gps, serial++));
        // The same location block as an alarm: LBS length 0, then the four-byte status word, whose
        // last byte 00 means speeding. Both kinds of report must apply the signs alike.
        feed(short_packet(0x16, gps + from_hex("00 46 05 06 00"), serial++));
        run();
        EXPECT_EQ(read_file(path(".gps.txt")).substr(gps_before), "2024-05-06T07:08:09Z," + std::string(c.position) + "," + raw + "\n");
        EXPECT_EQ(read_file(path(".event.txt")).substr(event_before), "2024-05-06T07:08:09Z," + std::string(c.position) + ",60,speeding\n");
        std::string lines = log().substr(before);
        EXPECT_NE(lines.find(line("got gps info, lat/long: " + logged)), std::string::npos) << lines;
        EXPECT_NE(lines.find(line("got alarm, lat/long: " + logged)), std::string::npos) << lines;
    }
}

TEST_F(ProtocolTest, AlarmsWriteAnEventLineAndTheirStatusLine)
{
    // Location block, LBS length 8, eight LBS bytes, then the status word.
    auto alarm = [](uint8_t lbs_len, uint8_t alarm_byte) {
        Bytes d = from_hex("18 05 06 07 08 09 C5 04 C4 B4 00 05 F5 E0 FF 3C 15 4C");
        d.push_back(static_cast<char>(lbs_len));
        // The status word is found by means of the length byte. With 8 LBS bytes it starts at byte
        // 27 (18 + 1 + 8), with none at byte 19, so a fixed offset would fail one of the cases.
        d += Bytes(lbs_len, '\x11');
        d += from_hex("46 05 06");
        d.push_back(static_cast<char>(alarm_byte));
        return d;
    };
    std::string lines = report_lines(short_packet(0x16, alarm(8, 0x00), 1));
    // Three packets arrive in one piece and have to be taken apart by their framing. Alarm byte
    // 0x02 reads as "tracker removed", while 0x01 and 0x03 have no name and still get their event
    // line.
    feed(short_packet(0x26, alarm(0, 0x02), 2) + short_packet(0x16, alarm(0, 0x01), 3) +
         short_packet(0x16, alarm(0, 0x03), 4));
    run();
    EXPECT_EQ(read_file(path(".event.txt")), "2024-05-06T07:08:09Z,44.444443,55.555557,60,speeding\n"
                                              "2024-05-06T07:08:09Z,44.444443,55.555557,60,tracker removed\n"
                                              "2024-05-06T07:08:09Z,44.444443,55.555557,60,unknown\n"
                                              "2024-05-06T07:08:09Z,44.444443,55.555557,60,unknown\n");
    // These are the lines of the first alarm alone, since report_lines returned before the others
    // were fed. Status bytes are logged as hexadecimal without leading zeros: 46 05 06 00 becomes
    // "46 5 6 0".
    std::string tail = line("got information package 16 data starting with c5 4") +
                       line("got alarm, info 46 5 6 0") + line("got alarm, lat/long: 44.444443 55.555557") +
                       line("got status package, acc: 0  charged: 1 alarm:1 located: 0 power: 1 voltage: 0");
    ASSERT_GE(lines.size(), tail.size());
    EXPECT_EQ(lines.substr(lines.size() - tail.size()), tail);
    EXPECT_EQ(conn().out_len, 0u);
}

TEST_F(ProtocolTest, StatusBytesAreDecodedBitByBit)
{
    // 0x2D is 00101101 in binary: bits 3 to 5 are read together and give located 5, and bit 2
    // gives alarm 1. 0x80 has just bit 7 set, which is the voltage field.
    struct Case {
        const char *status;
        const char *text;
    } cases[] = {
        {"46", "acc: 0  charged: 1 alarm:1 located: 0 power: 1 voltage: 0"},
        {"2D", "acc: 1  charged: 0 alarm:1 located: 5 power: 0 voltage: 0"},
        {"80", "acc: 0  charged: 0 alarm:0 located: 0 power: 0 voltage: 1"},
    };
    login();
    for (const Case &c : cases) {
        size_t before = log().size();
        feed(short_packet(0x13, from_hex(std::string(c.status) + " FF 00 00"), 7));
        run();
        EXPECT_NE(log().substr(before).find(line(std::string("got status package, ") + c.text)), std::string::npos)
            << c.status;
        EXPECT_EQ(take_output(), short_packet(0x13, "", 7));
    }
}

TEST_F(ProtocolTest, ShortReportsSayTheyAreTooShortAndStoreNoLine)
{
    login();
    // A location block takes 18 bytes; this is one less.
    Bytes short_location = tracker::location_data().substr(0, 17);
    // 18 + 1 + 8 + 4 = 31 bytes would be complete. With 30, the length byte and the LBS bytes are
    // whole and the status word lacks its last byte, so checking the location block alone is not
    // enough.
    Bytes alarm_cut = tracker::location_data() + from_hex("08") + Bytes(8, '\x11') + from_hex("46 00 00");  // status word cut
    feed(short_packet(0x12, short_location, 1) + short_packet(0x16, alarm_cut, 2) + short_packet(0x26, "", 3));
    run();
    EXPECT_FALSE(unit::file_exists(path(".gps.txt")));
    EXPECT_FALSE(unit::file_exists(path(".event.txt")));
    std::string text = log();
    EXPECT_NE(text.find("location report too short: 17 data bytes"), std::string::npos);
    EXPECT_NE(text.find("alarm report too short: 30 data bytes"), std::string::npos);
    EXPECT_NE(text.find("alarm report too short: 0 data bytes"), std::string::npos);
    // The empty report's package line shows zeros, not an earlier packet's bytes.
    EXPECT_NE(text.find("got information package 26 data starting with 0 0"), std::string::npos);
}

TEST_F(ProtocolTest, UnroutedInformationPackagesAreNamedWeird)
{
    std::string lines = report_lines(short_packet(0x11, tracker::location_data(), 1));
    // 0x11 reaches the information handler but has no decoder there. This line gives the number in
    // decimal, 17, unlike the package lines, which use hexadecimal.
    EXPECT_NE(lines.find(line("weird information package, protocol number: 17")), std::string::npos);
}

TEST_F(ProtocolTest, ReportsBeforeLoginAreDecodedButStoredNowhere)
{
    feed(short_packet(0x12, tracker::location_data(), 1) + short_packet(0x13, from_hex("46 00 00 00"), 2));
    run();
    // The status report is answered even without a login, and the location report stays unanswered
    // as it does after one.
    EXPECT_EQ(take_output(), short_packet(0x13, "", 2));
    EXPECT_FALSE(unit::file_exists(path(".gps.txt")));
    EXPECT_FALSE(unit::file_exists(path(".log.txt")));
}

// The diagnostic log at each TRACKER_DIAGNOSTIC_LOG level, for a login, a
// location report, a command answer and a report whose checksum is wrong:
// the lines kept, each named by its beginning, stamps left out.
TEST_F(ProtocolTest, EachDiagnosticLogLevelKeepsItsLinesForAReportAndACommandAnswer)
{
    // The login packet's framing lines are missing from this list because they were written before
    // the log had a name.
    const std::vector<std::string> login_lines = {"imei recieved: 0123456789ABCDEF", "sent response: "};
    const std::vector<std::string> report = {"packet recieved.", "current packet: ",
                                             "got information package 12 ", "got gps/lbs merged info",
                                             "got gps info, lat/long: "};
    const std::vector<std::string> answer = {"packet recieved.", "current packet: ", "package data as ascii : ",
                                             "command response of length 25 : Battery:4.10V,NORMAL"};
    // A wrong checksum adds its own line, and the report is still decoded, so the lines of a good
    // report follow it.
    const std::vector<std::string> bad = {"packet recieved.", "current packet: ", "invalid footer bytes or checksum.",
                                          "got information package 12 ", "got gps/lbs merged info",
                                          "got gps info, lat/long: "};
    // Entries are dropped by comparing whole strings, so a dropped line has to be spelled exactly
    // as in the lists above; a different beginning of the same log line would be kept.
    auto without = [](std::vector<std::string> lines, const std::vector<std::string> &dropped) {
        std::vector<std::string> kept;
        for (const std::string &l : lines)
            if (std::find(dropped.begin(), dropped.end(), l) == dropped.end())
                kept.push_back(l);
        return kept;
    };
    auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (const auto &p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const std::vector<std::string> trace = {"packet recieved.", "current packet: ", "sent response: ",
                                            "package data as ascii : "};
    const std::vector<std::string> full = joined({login_lines, report, answer, bad});
    const std::vector<std::string> events = without(full, trace);
    // Even with the log off, the checksum complaint is written.
    const std::vector<std::string> off = {"invalid footer bytes or checksum."};
    struct Case {
        const char *setting;
        const std::vector<std::string> &lines;
    } cases[] = {{"full", full}, {"events", events}, {"off", off}};

    Bytes bad_report = short_packet(0x12, tracker::location_data(), 3);
    // The last two bytes are the stop bytes, so the checksum's low byte is the third from the end.
    // Flipping one bit there leaves the location data intact.
    bad_report[bad_report.size() - 3] ^= 0x01;  // checksum's low byte
    for (const Case &c : cases) {
        setenv("TRACKER_DIAGNOSTIC_LOG", c.setting, 1);
        char err[256];
        ASSERT_TRUE(settings_from_env(settings(), err, sizeof err)) << err;
        unsetenv("TRACKER_DIAGNOSTIC_LOG");
        close_connection(conn());
        // The old log is removed after its connection is closed, so lines from the level tested
        // before are not counted for this one.
        unlink(path(".log.txt").c_str());
        unit::write_file(path(".gps.txt"), "");  // reported lately: no setup commands
        new_connection(conn(), conn().fd, unit::test_clock());
        login();
        feed(short_packet(0x12, tracker::location_data(), 2));
        run();
        feed(tracker::command_response_packet("Battery:4.10V,NORMAL", 4));
        run();
        feed(bad_report);
        run();

        std::vector<std::string> got;
        // A missing log counts as no lines and so shows up as a wrong count below.
        std::string text = unit::file_exists(path(".log.txt")) ? log() : "";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            ASSERT_NE(end, std::string::npos) << c.setting << ": unfinished line";
            std::string l = text.substr(at, end - at);
            // rfind with position 0 can match at the very start only, so this is a test for a
            // prefix.
            ASSERT_EQ(l.rfind(kTestStamp, 0), 0u) << c.setting << ": " << l;
            got.push_back(l.substr(strlen(kTestStamp)));
            at = end + 1;
        }
        // An assertion and not an expectation, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(got.size(), c.lines.size()) << c.setting << ":\n" << text;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].rfind(c.lines[i], 0), 0u) << c.setting << ": line " << i << " is " << got[i];
    }
}
