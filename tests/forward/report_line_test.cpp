// SPDX-License-Identifier: Apache-2.0
// Stored lines to JSON messages: exact output for valid lines of both kinds,
// refusal of everything the server would not have written, stamps read as UTC.
#include "report_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr const char *kImei = "0123456789ABCDEF";

std::string json(report_kind kind, const std::string &line)
{
    char out[kPayloadMax];
    size_t n = report_to_json(kind, kImei, line.data(), line.size(), out, sizeof out);
    return n == 0 ? std::string() : std::string(out, n);
}

TEST(ReportLine, ValidLinesBecomeTheLocationFormWithRawFieldsAndTheLine)
{
    struct Case {
        report_kind kind;
        const char *line;
        const char *json;
    } cases[] = {
        // The server's own example line.
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76",
         R"({"_type":"location","tid":"EF","lat":44.444443,"lon":55.555557,"tst":1714979289,)"
         R"("vel":60,"cog":332,"raw":[60,197,21,76],"line":"2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76"})"},
        // South and west, as the server signs them; the course/status word
        // 0x194C is south, west, a fix, 332 degrees.
        {report_kind::location, "2026-12-17T12:00:00Z,-33.856800,-73.985500,12,197,25,76",
         R"({"_type":"location","tid":"EF","lat":-33.856800,"lon":-73.985500,"tst":1797508800,)"
         R"("vel":12,"cog":332,"raw":[12,197,25,76],"line":"2026-12-17T12:00:00Z,-33.856800,-73.985500,12,197,25,76"})"},
        // A course past 359 is none.
        {report_kind::location, "2024-05-06T07:08:09Z,1.000000,2.000000,5,197,3,255",
         R"({"_type":"location","tid":"EF","lat":1.000000,"lon":2.000000,"tst":1714979289,)"
         R"("vel":5,"raw":[5,197,3,255],"line":"2024-05-06T07:08:09Z,1.000000,2.000000,5,197,3,255"})"},
        // Extreme coordinates as the server prints them.
        {report_kind::location, "2000-01-01T00:00:00Z,0.000000,2386.093018,0,0,0,255",
         R"({"_type":"location","tid":"EF","lat":0.000000,"lon":2386.093018,"tst":946684800,)"
         R"("vel":0,"cog":255,"raw":[0,0,0,255],"line":"2000-01-01T00:00:00Z,0.000000,2386.093018,0,0,0,255"})"},
        // Every event text.
        {report_kind::event, "2024-05-06T07:08:09Z,44.444443,55.555557,60,speeding",
         R"({"_type":"location","tid":"EF","lat":44.444443,"lon":55.555557,"tst":1714979289,"event":"speeding",)"
         R"("vel":60,"raw":[60],"line":"2024-05-06T07:08:09Z,44.444443,55.555557,60,speeding"})"},
        {report_kind::event, "2024-05-06T07:08:09Z,1.000000,2.000000,0,tracker removed",
         R"({"_type":"location","tid":"EF","lat":1.000000,"lon":2.000000,"tst":1714979289,)"
         R"("event":"tracker removed","vel":0,"raw":[0],)"
         R"("line":"2024-05-06T07:08:09Z,1.000000,2.000000,0,tracker removed"})"},
        {report_kind::event, "2024-05-06T07:08:09Z,-1.000000,-2.000000,0,speeding",
         R"({"_type":"location","tid":"EF","lat":-1.000000,"lon":-2.000000,"tst":1714979289,"event":"speeding",)"
         R"("vel":0,"raw":[0],"line":"2024-05-06T07:08:09Z,-1.000000,-2.000000,0,speeding"})"},
        {report_kind::event, "2024-05-06T07:08:09Z,1.000000,2.000000,255,unknown",
         R"({"_type":"location","tid":"EF","lat":1.000000,"lon":2.000000,"tst":1714979289,"event":"unknown",)"
         R"("vel":255,"raw":[255],"line":"2024-05-06T07:08:09Z,1.000000,2.000000,255,unknown"})"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json(c.kind, c.line), c.json) << c.line;
}

TEST(ReportLine, LinesTheServerWouldNotWriteAreRefused)
{
    struct Case {
        report_kind kind;
        const char *line;
    } cases[] = {
        {report_kind::location, ""},
        // A field short.
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21"},
        // A field too many.
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76,1"},
        // An event line in the location file, and the other way round.
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,60,speeding"},
        {report_kind::event, "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76"},
        // An event text the server does not have.
        {report_kind::event, "2024-05-06T07:08:09Z,44.444443,55.555557,60,speeding!"},
        {report_kind::event, "2024-05-06T07:08:09Z,44.444443,55.555557,60,"},
        // A plus sign, a sign alone or twice, a sign on a raw field, a
        // leading zero, a letter, an empty fraction: not JSON numbers, or
        // not what "%f" and "%u" print.
        {report_kind::location, "2024-05-06T07:08:09Z,+44.444443,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,-,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,--55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,-60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,-044.444443,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,044.444443,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,06,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,44.44e443,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09Z,44.,55.555557,60,197,21,76"},
        // A raw number above 32 bits.
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,4294967296,197,21,76"},
        // A quote or a control byte that would break the JSON string.
        {report_kind::event, "2024-05-06T07:08:09Z,44.444443,55.555557,60,\"speeding\""},
        {report_kind::location, "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\r"},
        // Stamps that name no time.
        {report_kind::location, "2024-13-06T07:08:09Z,44.444443,55.555557,60,197,21,76"},
        {report_kind::location, "2023-02-29T07:08:09Z,44.444443,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T24:00:00Z,44.444443,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06 07:08:09Z,44.444443,55.555557,60,197,21,76"},
        {report_kind::location, "2024-05-06T07:08:09,44.444443,55.555557,60,197,21,76"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(json(c.kind, c.line), "") << c.line;

    // Longer than any report, though well formed otherwise.
    std::string padded = "2024-05-06T07:08:09Z," + std::string(kReportLineMax, '1') + ".0,1.0,1,1,1,1";
    EXPECT_EQ(json(report_kind::location, padded), "");
}

TEST(ReportLine, StampsAreReadAsUtc)
{
    struct Case {
        const char *stamp;
        int64_t t;
    } cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-05-06T07:08:09Z", 1714979289},
        {"2000-02-29T12:00:00Z", 951825600},   // 2000 is a leap year
        {"2024-12-31T23:59:59Z", 1735689599},
        {"2016-12-31T23:59:60Z", 1483228800},  // a leap second: the next minute's first
        // A year byte of 100 or more is printed as "20" and three digits.
        {"20100-01-01T00:00:00Z", 572127580800},
    };
    for (const Case &c : cases) {
        int64_t t = -1;
        EXPECT_TRUE(stamp_time(c.stamp, strlen(c.stamp), t)) << c.stamp;
        EXPECT_EQ(t, c.t) << c.stamp;
    }
    int64_t t = 0;
    for (const char *bad : {"2100-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-00-10T00:00:00Z",
                            "2024-05-06T07:60:00Z", "2024-05-06T07:08:61Z", "024-05-06T07:08:09Z",
                            "2024-005-06T07:08:09Z0", "2024-1000-06T07:08:09Z"})
        EXPECT_FALSE(stamp_time(bad, strlen(bad), t)) << bad;
}

TEST(ReportLine, OnlyTheServersDeviceFileNamesAreFollowed)
{
    char imei[kImeiChars + 1];
    report_kind kind;
    EXPECT_TRUE(device_file_name("0123456789ABCDEF.gps.txt", imei, kind));
    EXPECT_STREQ(imei, "0123456789ABCDEF");
    EXPECT_EQ(kind, report_kind::location);
    EXPECT_TRUE(device_file_name("0123456789ABCDEF.event.txt", imei, kind));
    EXPECT_EQ(kind, report_kind::event);
    for (const char *other : {"0123456789ABCDEF.log.txt", "0123456789ABCDEF.command.txt", "0123456789abcdef.gps.txt",
                              "0123456789ABCDE.gps.txt", "0123456789ABCDEF0.gps.txt", ".tracker_forward.state",
                              "0123456789ABCDEF.gps.txt.1", "", "."})
        EXPECT_FALSE(device_file_name(other, imei, kind)) << other;
}

} // namespace
