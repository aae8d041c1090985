// SPDX-License-Identifier: Apache-2.0
// The device files' formats: every line kind written byte for byte and read
// back, the file names of every kind, and the UTC stamp against the C
// library's calendar.
#include "device_names.h"
#include "presence_record.h"
#include "report_lines.h"
#include "utc_stamp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

// The stamp bytes of a report as the tracker sends them.
constexpr uint8_t kMay6[6] = {24, 5, 6, 7, 8, 9};        // 2024-05-06 07:08:09
constexpr uint8_t kYear100[6] = {100, 12, 31, 23, 59, 59};  // year byte 100 prints as 20100
constexpr uint8_t kMidnight[6] = {0, 1, 1, 0, 0, 0};     // 2000-01-01 00:00:00

std::string location(const uint8_t *stamp, double lat, double lon, unsigned a, unsigned b, unsigned c, unsigned d)
{
    char out[kReportLineMax];
    size_t n = write_location_line(out, sizeof out, stamp, lat, lon, {a, b, c, d});
    return std::string(out, n);
}

std::string event(const uint8_t *stamp, double lat, double lon, unsigned raw, uint8_t alarm)
{
    char out[kReportLineMax];
    size_t n = write_event_line(out, sizeof out, stamp, lat, lon, raw, event_text(alarm));
    return std::string(out, n);
}

std::string stamp_of(int64_t t)
{
    utc_fields f;
    if (!utc_from_time(t, f))
        return "none";
    char out[64];
    size_t n = write_stamp(f, out, sizeof out);
    return std::string(out, n);
}

std::string text(text_span s)
{
    return std::string(s.p, s.n);
}

TEST(DeviceFormat, EveryLineKindIsWrittenByteForByte)
{
    struct Case {
        std::string written;
        const char *expected;
    } cases[] = {
        // Location line: stamp (the tracker's, "20" before the year byte),
        // latitude, longitude (signed, six decimals), then bytes 15 (speed),
        // 6, 16 and 17 (the course/status word) as unsigned decimals.
        {location(kMay6, 44.444443, 55.555557, 60, 197, 21, 76),
         "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n"},
        // South and west: negative coordinates.
        {location(kMay6, -33.8568, -73.9855, 12, 197, 25, 76),
         "2024-05-06T07:08:09Z,-33.856800,-73.985500,12,197,25,76\n"},
        // A year byte past 99 gives a five-digit year; zero coordinates and
        // bytes print as plain 0.
        {location(kYear100, 0, 0, 0, 0, 0, 255), "20100-12-31T23:59:59Z,0.000000,0.000000,0,0,0,255\n"},
        // Event line: stamp, latitude, longitude, byte 15, the alarm's text
        // chosen by the alarm byte (0x00 speeding, 0x02 tracker removed,
        // anything else unknown).
        {event(kMay6, 44.444443, 55.555557, 60, 0x00), "2024-05-06T07:08:09Z,44.444443,55.555557,60,speeding\n"},
        {event(kMidnight, 1, -2, 0, 0x02), "2000-01-01T00:00:00Z,1.000000,-2.000000,0,tracker removed\n"},
        {event(kMidnight, 1, 2, 255, 0x01), "2000-01-01T00:00:00Z,1.000000,2.000000,255,unknown\n"},
        {event(kMidnight, 1, 2, 255, 0x03), "2000-01-01T00:00:00Z,1.000000,2.000000,255,unknown\n"},
        // The server's own stamp (diagnostic log, command-output file,
        // presence file): the current UTC time, the year as many digits as
        // it has.
        {stamp_of(1614834367), "2021-03-04T05:06:07Z"},
        {stamp_of(0), "1970-01-01T00:00:00Z"},
        {stamp_of(951825600), "2000-02-29T12:00:00Z"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.written, c.expected);
}

TEST(DeviceFormat, WrittenLinesReadBackPieceByPiece)
{
    // Each written line, read back without its newline, gives its pieces and
    // its stamp's time; lines stored before the coordinates were signed read
    // the same way.
    struct Case {
        std::string line;
        bool is_event;
        const char *lat, *lon, *first_raw, *kind;
        int64_t time;
    } cases[] = {
        {location(kMay6, 44.444443, 55.555557, 60, 197, 21, 76), false, "44.444443", "55.555557", "60", "",
         1714979289},
        {location(kMay6, -33.8568, -73.9855, 12, 197, 25, 76), false, "-33.856800", "-73.985500", "12", "",
         1714979289},
        {"2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n", false, "44.444443", "55.555557", "60", "",
         1714979289},
        {event(kMidnight, 1, -2, 0, 0x02), true, "1.000000", "-2.000000", "0", "tracker removed", 946684800},
    };
    for (const Case &c : cases) {
        std::string buf = c.line;  // the newline stays behind the line, as in a reader's buffer
        size_t len = buf.size() - 1;
        const char *stamp;
        text_span lat, lon, raw;
        if (c.is_event) {
            event_parts e;
            ASSERT_EQ(parse_event_line(buf.data(), len, false, e), line_check::ok) << c.line;
            EXPECT_EQ(text(e.kind), c.kind);
            EXPECT_TRUE(is_event_text(e.kind.p, e.kind.n));
            stamp = e.stamp, lat = e.lat, lon = e.lon, raw = e.field;
        } else {
            location_parts l;
            ASSERT_EQ(parse_location_line(buf.data(), len, false, l), line_check::ok) << c.line;
            stamp = l.stamp, lat = l.lat, lon = l.lon, raw = l.field[0];
        }
        EXPECT_EQ(text(lat), c.lat);
        EXPECT_EQ(text(lon), c.lon);
        EXPECT_EQ(text(raw), c.first_raw);
        int64_t t = 0;
        EXPECT_TRUE(stamp_time(stamp, kStampLength, t)) << c.line;
        EXPECT_EQ(t, c.time) << c.line;
    }
}

TEST(DeviceFormat, LinesAreJudgedByTheirStampAndPosition)
{
    struct Case {
        const char *line;
        line_check want;
    } cases[] = {
        {"2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76", line_check::ok},
        {"2024-02-29T07:00:09Z,-90,-180,1,2,3,4", line_check::ok},       // a leap day, the corners
        {"2023-02-29T07:00:09Z,44.1,55.1,1,2,3,4", line_check::bad_date},  // no leap day that year
        {"2100-02-28T07:00:09Z,44.1,55.1,1,2,3,4", line_check::bad_date},  // past the tracker's years
        {"2024-05-06T07:08:60Z,44.1,55.1,1,2,3,4", line_check::bad_date},  // no leap second in reports
        {"20100-12-31T23:59:59Z,0.0,0.0,0,0,0,255", line_check::bad_date}, // a year byte past 99
        {"2024-05-06T07:08:09Z,90.000001,55.1,1,2,3,4", line_check::bad_position},
        {"2024-05-06T07:08:09Z,44.1,-180.5,1,2,3,4", line_check::bad_position},
        {"2024-5-06T07:08:09Z,44.1,55.1,1,2,3,4", line_check::unparsed},   // a field of one digit
        {"2024-05-06T07:08:09Z,44.1,55.1,1,2,3", line_check::unparsed},    // a field short
        {"2024-05-06T07:08:09Z,+44.1,55.1,1,2,3,4", line_check::unparsed}, // a plus sign
        {"2024-05-06T07:08:09Z,44.1,55.1,01,2,3,4", line_check::unparsed}, // a leading zero
    };
    for (const Case &c : cases) {
        std::string buf = std::string(c.line) + "\n";
        location_parts l;
        EXPECT_EQ(parse_location_line(buf.data(), strlen(c.line), false, l), c.want) << c.line;
    }
}

TEST(DeviceFormat, EveryKindOfFileIsNamedAndRecognised)
{
    struct Case {
        device_file_kind kind;
        const char *path;
    } cases[] = {
        {device_file_kind::location, "./0123456789ABCDEF.gps.txt"},
        {device_file_kind::log, "./0123456789ABCDEF.log.txt"},
        {device_file_kind::event, "./0123456789ABCDEF.event.txt"},
        {device_file_kind::command_output, "./0123456789ABCDEF.command-output.txt"},
        {device_file_kind::status, "./0123456789ABCDEF.status.txt"},
        {device_file_kind::command, "./0123456789ABCDEF.command.txt"},
        {device_file_kind::command_offset, "./0123456789ABCDEF.command.offset"},
        {device_file_kind::presence, "./0123456789ABCDEF.presence"},
    };
    static_assert(sizeof cases / sizeof cases[0] == kDeviceFileKinds);
    for (const Case &c : cases) {
        char path[64];
        EXPECT_EQ(device_file_path(path, sizeof path, "0123456789ABCDEF", c.kind), strlen(c.path));
        EXPECT_STREQ(path, c.path);
        char imei[kImeiText];
        device_file_kind kind;
        ASSERT_TRUE(device_file_of(c.path + 2, imei, kind)) << c.path;
        EXPECT_EQ(kind, c.kind);
        EXPECT_STREQ(imei, "0123456789ABCDEF");
    }
    char small[8];
    EXPECT_EQ(device_file_path(small, sizeof small, "0123456789ABCDEF", device_file_kind::log), 0u);
    EXPECT_STREQ(small, "");
    for (const char *other : {"0123456789abcdef.gps.txt", "0123456789ABCDE.gps.txt", "0123456789ABCDEF0.gps.txt",
                              "0123456789ABCDEF.gps.txt.1", "0123456789ABCDEF.gps.txt.gz", "0123456789ABCDEF",
                              "0123456789ABCDEF.presence.4242.tmp", "", "."}) {
        char imei[kImeiText];
        device_file_kind kind;
        EXPECT_FALSE(device_file_of(other, imei, kind)) << other;
    }
}

TEST(DeviceFormat, StampsAgreeWithTheCLibrarysCalendar)
{
    // Leap days of 1900 (none), 2000 (one) and 2100 (none), both sides of
    // 1970, and years of five digits.
    for (int64_t t : {int64_t{-2203891200}, int64_t{-1}, int64_t{0}, int64_t{951782400}, int64_t{951868800},
                      int64_t{4107456000}, int64_t{4107542400}, int64_t{253402300799}, int64_t{253402300800},
                      int64_t{572127580800}}) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
        char want[64];
        snprintf(want, sizeof want, "%d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
        EXPECT_EQ(stamp_of(t), want) << t;
        int64_t back = 0;
        if (t >= 0 && tm.tm_year + 1900 < 100000) {
            EXPECT_TRUE(stamp_time(want, strlen(want), back)) << want;
            EXPECT_EQ(back, t) << want;
        }
    }
    // Past the C library's calendar, whose year is an int counted from 1900.
    EXPECT_EQ(stamp_of(INT64_MAX), "none");
    EXPECT_EQ(stamp_of(INT64_MIN), "none");
}

TEST(DeviceFormat, PresenceTextIsWrittenAndReadBack)
{
    char text[kPresenceTextMax];
    size_t len = presence_write(text, sizeof text, 1715000000, "2001:db8::7", 40112, 1234);
    EXPECT_EQ(std::string(text, len), "since=2024-05-06T12:53:20Z\naddress=2001:db8::7\nport=40112\npid=1234\n");
    presence_record rec;
    presence_parse(text, len, rec);
    EXPECT_EQ(rec.since, 1715000000);
    EXPECT_STREQ(rec.address, "2001:db8::7");
    EXPECT_EQ(rec.port, 40112u);
    EXPECT_EQ(rec.pid, 1234);

    // Someone else's text in the file: whatever is not what the server
    // writes is passed over, and nothing runs past the bytes given.
    struct Case {
        const char *text;
        const char *address;
        unsigned port;
        long pid;
        int64_t since;
    };
    const Case cases[] = {
        {"address=<script>\nport=99999\npid=-1\nsince=2024-02-30T00:00:00Z\n", "", 0, 0, 0},
        {"address=192.0.2.7", "192.0.2.7", 0, 0, 0},  // no line end: the last line still counts
        {"address=1111:2222:3333:4444:5555:6666:7777:8888:9999:aaaa\n", "", 0, 0, 0},  // too long
        {"port=80x\npid=12\n\n\nweird\n", "", 0, 12, 0},
    };
    for (const Case &c : cases) {
        presence_parse(c.text, strlen(c.text), rec);
        EXPECT_STREQ(rec.address, c.address) << c.text;
        EXPECT_EQ(rec.port, c.port) << c.text;
        EXPECT_EQ(rec.pid, c.pid) << c.text;
        EXPECT_EQ(rec.since, c.since) << c.text;
    }
}

}  // namespace
