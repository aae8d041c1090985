// SPDX-License-Identifier: Apache-2.0
// tracker_export as a user runs it: each format on a small track with a gap
// and an event, the range, unsorted files, bad lines and the command line.
#include "shell.h"
#include "time_sift_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using nlohmann::json;
using tracker::shell;

const std::string kImei = "0123456789ABCDEF";

// Seven fixes: a gap of more than 10 minutes after the third, a gap of
// exactly 10 minutes (no new segment) after the fifth, and a lone fix an
// hour later. Times in UTC.
const std::string F1 = "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76";
const std::string F2 = "2024-05-06T07:08:39Z,44.445000,55.556000,61,197,21,76";
const std::string F3 = "2024-05-06T07:09:09Z,44.446000,55.558000,62,197,21,76";
const std::string F4 = "2024-05-06T07:30:00Z,44.450000,55.560000,63,197,21,0";
const std::string F5 = "2024-05-06T07:30:30Z,44.451000,55.562000,64,197,21,76";
const std::string F6 = "2024-05-06T07:40:30Z,44.452000,55.563000,65,197,21,76";
const std::string F7 = "2024-05-06T08:40:31Z,44.460000,55.570000,66,197,21,76";
const std::string T1 = "1714979289", T2 = "1714979319", T5 = "1714980630", T6 = "1714981230";
const std::string E1 = "2024-05-06T07:08:40Z,44.445000,55.556000,60,speeding";
const std::string E2 = "2024-05-06T07:40:00Z,44.452000,55.563000,0,tracker removed";

std::string lines(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &l : v)
        s += l + "\n";
    return s;
}

const std::string kTrack = lines({F1, F2, F3, F4, F5, F6, F7});
const std::string kEvents = lines({E1, E2});
const std::string kCsvHead =
    "time,latitude,longitude,field1,field2,field3,field4,speed_kmh,course_deg,satellites,gps_fix\n";

// The CSV rows of the fixes above: the line, then speed_kmh, course_deg,
// satellites and gps_fix. 197 is 0xC5 (5 satellites); 21,76 is the word
// 0x154C (a fix, course 332) and 21,0 the word 0x1500 (a fix, course 256).
std::string csv(const std::vector<std::string> &fixes)
{
    std::string s;
    for (const std::string &f : fixes) {
        std::string speed = f.substr(41, 2);  // after the stamp and both coordinates
        s += f + "," + speed + (f.substr(f.size() - 5) == "21,76" ? ",332" : ",256") + ",5,true\n";
    }
    return s;
}

struct fixture {
    scratch_dir dir;
    std::string gps, events;
    fixture(const std::string &track = kTrack, const std::string &ev = kEvents)
    {
        gps = dir.write(kImei + ".gps.txt", track);
        events = dir.write(kImei + ".event.txt", ev);
    }
    run_result run(std::vector<std::string> args, const std::string &tz = "UTC") const
    {
        return run_program(TRACKER_EXPORT_PATH, dir, args, tz);
    }
};

TEST(TrackerExport, CsvHasAHeaderAndOneRowPerFixAsStored)
{
    fixture fx;
    run_result r = fx.run({"--format", "csv", fx.gps});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kCsvHead + csv({F1, F2, F3, F4, F5, F6, F7}));
    EXPECT_EQ(r.err, "");
    // CSV has no place for events: the file is named and not read.
    r = fx.run({"--format=csv", fx.gps, fx.events});
    EXPECT_EQ(r.out, kCsvHead + csv({F1, F2, F3, F4, F5, F6, F7}));
    EXPECT_EQ(r.err, "tracker_export: " + fx.events + ": not read, CSV holds the fixes only\n");
}

// The GPX 1.1 schema as Debian ships it; ./test puts the first path in place.
std::string official_gpx_schema()
{
    const char *env = getenv("GPX_SCHEMA");
    std::vector<std::string> paths = {"/usr/local/share/xml/schema/gpx/gpx-1.1.xsd",
                                      "/usr/share/pytrainer/schemas/Topografix_gpx11.xsd",
                                      "/usr/share/zoph/www/php/xml/gpx11.xsd"};
    if (env && *env)
        paths.insert(paths.begin(), env);
    struct stat st;
    for (const std::string &p : paths)
        if (stat(p.c_str(), &st) == 0)
            return p;
    return "";
}

// The elements the export writes, tighter than GPX 1.1 where the export is
// stricter (the raw fields, a name for each event and the track).
const char kSmallGpxSchema[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns="http://www.topografix.com/GPX/1/1"
  xmlns:raw="urn:x-tracker-gateway:raw-fields" xmlns:motion="urn:x-tracker-gateway:motion"
  targetNamespace="http://www.topografix.com/GPX/1/1" elementFormDefault="qualified">
  <xsd:import namespace="urn:x-tracker-gateway:raw-fields" schemaLocation="raw.xsd"/>
  <xsd:import namespace="urn:x-tracker-gateway:motion" schemaLocation="motion.xsd"/>
  <xsd:element name="gpx">
    <xsd:complexType>
      <xsd:sequence>
        <xsd:element name="wpt" minOccurs="0" maxOccurs="unbounded">
          <xsd:complexType>
            <xsd:sequence>
              <xsd:element name="time" type="xsd:dateTime"/>
              <xsd:element name="name" type="xsd:string"/>
              <xsd:element name="extensions">
                <xsd:complexType><xsd:sequence>
                  <xsd:element ref="raw:field1"/><xsd:element ref="motion:speed_kmh"/>
                </xsd:sequence></xsd:complexType>
              </xsd:element>
            </xsd:sequence>
            <xsd:attributeGroup ref="position"/>
          </xsd:complexType>
        </xsd:element>
        <xsd:element name="trk">
          <xsd:complexType>
            <xsd:sequence>
              <xsd:element name="name" type="xsd:string"/>
              <xsd:element name="trkseg" minOccurs="0" maxOccurs="unbounded">
                <xsd:complexType>
                  <xsd:sequence>
                    <xsd:element name="trkpt" maxOccurs="unbounded">
                      <xsd:complexType>
                        <xsd:sequence>
                          <xsd:element name="time" type="xsd:dateTime"/>
                          <xsd:element name="fix" minOccurs="0">
                            <xsd:simpleType><xsd:restriction base="xsd:string">
                              <xsd:enumeration value="none"/><xsd:enumeration value="dgps"/>
                            </xsd:restriction></xsd:simpleType>
                          </xsd:element>
                          <xsd:element name="sat" minOccurs="0">
                            <xsd:simpleType><xsd:restriction base="xsd:nonNegativeInteger">
                              <xsd:maxInclusive value="15"/>
                            </xsd:restriction></xsd:simpleType>
                          </xsd:element>
                          <xsd:element name="extensions">
                            <xsd:complexType>
                              <xsd:sequence>
                                <xsd:element ref="raw:field1"/><xsd:element ref="raw:field2"/>
                                <xsd:element ref="raw:field3"/><xsd:element ref="raw:field4"/>
                                <xsd:element ref="motion:speed_kmh" minOccurs="0"/>
                                <xsd:element ref="motion:course_deg" minOccurs="0"/>
                              </xsd:sequence>
                            </xsd:complexType>
                          </xsd:element>
                        </xsd:sequence>
                        <xsd:attributeGroup ref="position"/>
                      </xsd:complexType>
                    </xsd:element>
                  </xsd:sequence>
                </xsd:complexType>
              </xsd:element>
            </xsd:sequence>
          </xsd:complexType>
        </xsd:element>
      </xsd:sequence>
      <xsd:attribute name="version" type="xsd:string" fixed="1.1" use="required"/>
      <xsd:attribute name="creator" type="xsd:string" use="required"/>
    </xsd:complexType>
  </xsd:element>
  <xsd:attributeGroup name="position">
    <xsd:attribute name="lat" use="required">
      <xsd:simpleType><xsd:restriction base="xsd:decimal">
        <xsd:minInclusive value="-90"/><xsd:maxInclusive value="90"/>
      </xsd:restriction></xsd:simpleType>
    </xsd:attribute>
    <xsd:attribute name="lon" use="required">
      <xsd:simpleType><xsd:restriction base="xsd:decimal">
        <xsd:minInclusive value="-180"/><xsd:maxExclusive value="180"/>
      </xsd:restriction></xsd:simpleType>
    </xsd:attribute>
  </xsd:attributeGroup>
</xsd:schema>
)";

const char kRawFieldsSchema[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:x-tracker-gateway:raw-fields"
  elementFormDefault="qualified">
  <xsd:element name="field1" type="xsd:nonNegativeInteger"/>
  <xsd:element name="field2" type="xsd:nonNegativeInteger"/>
  <xsd:element name="field3" type="xsd:nonNegativeInteger"/>
  <xsd:element name="field4" type="xsd:nonNegativeInteger"/>
</xsd:schema>
)";

// The speed and course, as the export documents them.
const char kMotionSchema[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<xsd:schema xmlns:xsd="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:x-tracker-gateway:motion"
  elementFormDefault="qualified">
  <xsd:element name="speed_kmh" type="xsd:nonNegativeInteger"/>
  <xsd:element name="course_deg">
    <xsd:simpleType><xsd:restriction base="xsd:nonNegativeInteger">
      <xsd:maxInclusive value="359"/>
    </xsd:restriction></xsd:simpleType>
  </xsd:element>
</xsd:schema>
)";

// Checks a GPX file with xmllint: well-formed, valid against the small
// schema above and, where a package ships it, against GPX 1.1 itself.
void expect_valid_gpx(const scratch_dir &dir, const std::string &gpx)
{
    std::string out;
    ASSERT_EQ(shell("xmllint --noout '" + gpx + "'", out), 0) << out;
    dir.write("raw.xsd", kRawFieldsSchema);
    dir.write("motion.xsd", kMotionSchema);
    std::string small = dir.write("small-gpx.xsd", kSmallGpxSchema);
    EXPECT_EQ(shell("xmllint --noout --schema '" + small + "' '" + gpx + "'", out), 0) << out;
    std::string official = official_gpx_schema();
    if (official.empty()) {
        printf("no GPX 1.1 schema installed: checked against the small schema only\n");
        return;
    }
    EXPECT_EQ(shell("xmllint --noout --nonet --schema '" + official + "' '" + gpx + "'", out), 0) << out;
}

bool have_xmllint()
{
    std::string out;
    return shell("command -v xmllint", out) == 0;
}

const char kGpxHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<gpx version=\"1.1\" creator=\"tracker_export\" xmlns=\"http://www.topografix.com/GPX/1/1\" "
    "xmlns:raw=\"urn:x-tracker-gateway:raw-fields\" xmlns:motion=\"urn:x-tracker-gateway:motion\">\n";

// A fix of the track above: 5 satellites, a fix (no <fix> element), the
// course from the word 21,76 (332) or 21,0 (256).
std::string trkpt(const std::string &lat, const std::string &lon, const std::string &time,
                  const std::vector<std::string> &f)
{
    return "<trkpt lat=\"" + lat + "\" lon=\"" + lon + "\"><time>" + time + "</time><sat>5</sat><extensions><raw:field1>" +
           f[0] + "</raw:field1><raw:field2>" + f[1] + "</raw:field2><raw:field3>" + f[2] +
           "</raw:field3><raw:field4>" + f[3] + "</raw:field4><motion:speed_kmh>" + f[0] +
           "</motion:speed_kmh><motion:course_deg>" + (f[3] == "76" ? "332" : "256") +
           "</motion:course_deg></extensions></trkpt>\n";
}

TEST(TrackerExport, GpxHasOneTrackNamedByTheImeiAndANewSegmentAfterEachGap)
{
    if (!have_xmllint())
        GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils; ./test installs it)";
    fixture fx;
    run_result r = fx.run({fx.gps, fx.events});  // GPX is the default
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string want =
        std::string(kGpxHead) +
        "<wpt lat=\"44.445000\" lon=\"55.556000\"><time>2024-05-06T07:08:40Z</time><name>speeding</name>"
        "<extensions><raw:field1>60</raw:field1><motion:speed_kmh>60</motion:speed_kmh></extensions></wpt>\n"
        "<wpt lat=\"44.452000\" lon=\"55.563000\"><time>2024-05-06T07:40:00Z</time><name>tracker removed</name>"
        "<extensions><raw:field1>0</raw:field1><motion:speed_kmh>0</motion:speed_kmh></extensions></wpt>\n"
        "<trk><name>0123456789ABCDEF</name>\n<trkseg>\n" +
        trkpt("44.444443", "55.555557", "2024-05-06T07:08:09Z", {"60", "197", "21", "76"}) +
        trkpt("44.445000", "55.556000", "2024-05-06T07:08:39Z", {"61", "197", "21", "76"}) +
        trkpt("44.446000", "55.558000", "2024-05-06T07:09:09Z", {"62", "197", "21", "76"}) + "</trkseg>\n<trkseg>\n" +
        trkpt("44.450000", "55.560000", "2024-05-06T07:30:00Z", {"63", "197", "21", "0"}) +
        trkpt("44.451000", "55.562000", "2024-05-06T07:30:30Z", {"64", "197", "21", "76"}) +
        trkpt("44.452000", "55.563000", "2024-05-06T07:40:30Z", {"65", "197", "21", "76"}) +
        "</trkseg>\n<trkseg>\n" +
        trkpt("44.460000", "55.570000", "2024-05-06T08:40:31Z", {"66", "197", "21", "76"}) +
        "</trkseg>\n</trk>\n</gpx>\n";
    EXPECT_EQ(r.out, want);
    expect_valid_gpx(fx.dir, fx.dir.write("track.gpx", r.out));
}

// Text the files do not define stays valid XML: markup is escaped, bytes
// that are no UTF-8 are replaced, and longitude 180 is written as -180,
// which GPX 1.1 takes, with nothing on the other side of the range.
TEST(TrackerExport, GpxStaysValidForOddKindsAndTheLongitudeOf180)
{
    if (!have_xmllint())
        GTEST_SKIP() << "xmllint is not installed (Debian package libxml2-utils; ./test installs it)";
    // Fields 1,2,3,4: no fix (bit 12 of 0x0304 clear), and a course past
    // 359 left out; 40,204,57,44: a differential fix (0x392C), course 300.
    fixture fx(lines({"2024-05-06T07:08:09Z,0.000000,180.000000,1,2,3,4", "2024-05-06T07:08:10Z,-90,-180,1,2,3,4",
                      "2024-05-06T07:08:11Z,-33.856800,151.215300,40,204,57,44"}),
               lines({"2024-05-06T07:08:40Z,0,0,1,<b>&\"odd\"</b> \xff\xfe kind\x01"}));
    run_result r = fx.run({"--format", "gpx", fx.gps, fx.events});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("lon=\"-180.000000\""), std::string::npos);
    EXPECT_NE(r.out.find("<time>2024-05-06T07:08:10Z</time><fix>none</fix><sat>2</sat><extensions>"
                         "<raw:field1>1</raw:field1><raw:field2>2</raw:field2><raw:field3>3</raw:field3>"
                         "<raw:field4>4</raw:field4><motion:speed_kmh>1</motion:speed_kmh></extensions>"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("<trkpt lat=\"-33.856800\" lon=\"151.215300\"><time>2024-05-06T07:08:11Z</time>"
                         "<fix>dgps</fix><sat>12</sat>"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("<motion:speed_kmh>40</motion:speed_kmh><motion:course_deg>300</motion:course_deg>"),
              std::string::npos);
    EXPECT_NE(r.out.find("<name>&lt;b&gt;&amp;&quot;odd&quot;&lt;/b&gt; \xEF\xBF\xBD\xEF\xBF\xBD kind\xEF\xBF\xBD</name>"),
              std::string::npos)
        << r.out;
    expect_valid_gpx(fx.dir, fx.dir.write("odd.gpx", r.out));
}

TEST(TrackerExport, GeojsonHasALineStringPerSegmentAndAPointPerEvent)
{
    fixture fx;
    run_result r = fx.run({"--format", "geojson", fx.gps, fx.events});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["type"], "FeatureCollection");
    ASSERT_EQ(doc["features"].size(), 5u);
    for (const json &f : doc["features"]) {
        EXPECT_EQ(f["type"], "Feature");
        EXPECT_EQ(f["properties"]["device"], kImei);
    }
    // Events: longitude first.
    const json &e1 = doc["features"][0];
    EXPECT_EQ(e1["geometry"]["type"], "Point");
    EXPECT_EQ(e1["geometry"]["coordinates"], json::parse("[55.556, 44.445]"));
    EXPECT_EQ(e1["properties"]["time"], "2024-05-06T07:08:40Z");
    EXPECT_EQ(e1["properties"]["kind"], "speeding");
    EXPECT_EQ(e1["properties"]["field"], 60);
    EXPECT_EQ(e1["properties"]["speed_kmh"], 60);
    EXPECT_EQ(doc["features"][1]["properties"]["kind"], "tracker removed");
    EXPECT_EQ(doc["features"][1]["properties"]["field"], 0);

    // Segments: positions, times and fields side by side.
    struct {
        const char *geometry;
        std::vector<std::vector<double>> coordinates;
        std::vector<std::string> times;
        std::vector<std::vector<int>> fields;
    } segments[] = {
        {"LineString",
         {{55.555557, 44.444443}, {55.556, 44.445}, {55.558, 44.446}},
         {"2024-05-06T07:08:09Z", "2024-05-06T07:08:39Z", "2024-05-06T07:09:09Z"},
         {{60, 197, 21, 76}, {61, 197, 21, 76}, {62, 197, 21, 76}}},
        {"LineString",
         {{55.56, 44.45}, {55.562, 44.451}, {55.563, 44.452}},
         {"2024-05-06T07:30:00Z", "2024-05-06T07:30:30Z", "2024-05-06T07:40:30Z"},
         {{63, 197, 21, 0}, {64, 197, 21, 76}, {65, 197, 21, 76}}},
        // A LineString needs two positions: a lone fix is a Point.
        {"Point", {{55.57, 44.46}}, {"2024-05-06T08:40:31Z"}, {{66, 197, 21, 76}}},
    };
    for (size_t i = 0; i < 3; i++) {
        const json &f = doc["features"][2 + i];
        const auto &want = segments[i];
        EXPECT_EQ(f["geometry"]["type"], want.geometry) << i;
        json coordinates = want.coordinates;
        if (want.coordinates.size() == 1)
            coordinates = want.coordinates[0];
        EXPECT_EQ(f["geometry"]["coordinates"], coordinates) << i;
        EXPECT_EQ(f["properties"]["times"], json(want.times)) << i;
        EXPECT_EQ(f["properties"]["fields"], json(want.fields)) << i;
        // What the fields mean, entry by entry: speed, course from the word
        // 21,76 (332) or 21,0 (256), satellites from 197 (0xC5), a fix.
        for (size_t k = 0; k < want.fields.size(); k++) {
            EXPECT_EQ(f["properties"]["speed_kmh"][k], want.fields[k][0]) << i;
            EXPECT_EQ(f["properties"]["course_deg"][k], want.fields[k][3] == 76 ? 332 : 256) << i;
            EXPECT_EQ(f["properties"]["satellites"][k], 5) << i;
            EXPECT_EQ(f["properties"]["gps_fix"][k], true) << i;
        }
    }
}

TEST(TrackerExport, TheRangeIsAfterFromUpToAndIncludingToInUtc)
{
    fixture fx;
    const std::string want = kCsvHead + csv({F3, F4, F5});
    // As Unix times and as stamps, whatever the time zone.
    for (const char *tz : {"UTC", "CET-1CEST,M3.5.0,M10.5.0/3", "IST-5:30"}) {
        run_result r = fx.run({"--format", "csv", "--from", T2, "--to", T5, fx.gps}, tz);
        EXPECT_EQ(r.out, want) << tz;
        r = fx.run({"--format", "csv", "--from=2024-05-06T07:08:39Z", "--to=2024-05-06T07:30:30Z", fx.gps}, tz);
        EXPECT_EQ(r.out, want) << tz;
    }
    // The events follow the same range.
    run_result r = fx.run({"--format", "geojson", "--from", T2, "--to", T5, fx.gps, fx.events});
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["features"].size(), 3u);
    EXPECT_EQ(doc["features"][0]["properties"]["time"], "2024-05-06T07:08:40Z");
    EXPECT_EQ(doc["features"][1]["properties"]["times"], json::parse(R"(["2024-05-06T07:09:09Z"])"));
    EXPECT_EQ(doc["features"][2]["properties"]["times"].size(), 2u);
    // From alone, to alone, and a range with nothing in it.
    EXPECT_EQ(fx.run({"--format", "csv", "--from", T6, fx.gps}).out, kCsvHead + csv({F7}));
    EXPECT_EQ(fx.run({"--format", "csv", "--to", T1, fx.gps}).out, kCsvHead + csv({F1}));
    EXPECT_EQ(fx.run({"--format", "csv", "--from", T5, "--to", T5, fx.gps}).out, kCsvHead);
}

TEST(TrackerExport, UnsortedFilesAreReadWholeWithLinearAndReportedWithout)
{
    // F3 comes late, after F5, as a report a tracker held back.
    fixture fx(lines({F1, F2, F4, F5, F3, F6}));
    const std::string warning =
        "tracker_export: " + fx.gps + ": stamps out of order, lines may be missed; --linear (-l) reads the whole file\n";
    // The scan reaches F3 before the end of the range and says so.
    run_result r = fx.run({"--format", "csv", "--to", T6, fx.gps});
    EXPECT_EQ(r.out, kCsvHead + csv({F1, F2, F4, F5, F3, F6}));
    EXPECT_EQ(r.err, warning);
    // It stops at F5, the first fix past the end, and misses F3 unwarned;
    // --linear reads on.
    const std::string to_f4 = "2024-05-06T07:30:00Z";
    EXPECT_EQ(fx.run({"--format", "csv", "--to", to_f4, fx.gps}).out, kCsvHead + csv({F1, F2, F4}));
    for (const char *linear : {"-l", "--linear"}) {
        r = fx.run({"--format", "csv", linear, "--to", to_f4, fx.gps});
        EXPECT_EQ(r.out, kCsvHead + csv({F1, F2, F4, F3}));
        EXPECT_EQ(r.err, "");
    }
    // A fix far from the one before it in the file starts a segment, back
    // in time as forward.
    r = fx.run({"--format", "geojson", fx.gps});
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["features"].size(), 4u);
    EXPECT_EQ(doc["features"][0]["properties"]["times"].size(), 2u);
    EXPECT_EQ(doc["features"][1]["properties"]["times"].size(), 2u);
    EXPECT_EQ(doc["features"][2]["properties"]["times"], json::parse(R"(["2024-05-06T07:09:09Z"])"));
    EXPECT_EQ(doc["features"][3]["properties"]["times"], json::parse(R"(["2024-05-06T07:40:30Z"])"));
}

// Lines that do not parse are skipped, and impossible dates and coordinates
// out of range left out, each counted on stderr.
TEST(TrackerExport, BadLinesAreLeftOutAndCounted)
{
    enum kind { ok, unparsed, bad_date, bad_position, passed_over };
    // Fields 1,2,3,4: speed 1, 2 satellites, the word 0x0304 (no fix, a
    // course past 359 left empty).
    struct {
        std::string line;
        kind why;
        std::string named = ",1,,2,false";
    } cases[] = {
        {"2024-05-06T07:00:01Z,44.1,55.1,1,2,3", unparsed},          // three fields
        {"2024-05-06T07:00:02Z,44.1,55.1,1,2,3,4,5", unparsed},      // five fields
        {"2024-05-06T07:00:03Z,44.,55.1,1,2,3,4", unparsed},         // no decimals after the point
        {"2024-05-06T07:00:04Z,044.1,55.1,1,2,3,4", unparsed},       // a leading zero JSON does not take
        {"2024-05-06T07:00:05Z,44.1,55.1,1,2,3,x", unparsed},        // a field that is no number
        {"2024-05-06T07:00:06Z,44.1,55.1,1,2,3,-4", unparsed},       // a negative raw field
        {"2024-05-06 07:00:07Z,44.1,55.1,1,2,3,4", unparsed},        // no T: no readable stamp
        {"no digit here, a line of text", passed_over},              // as timesift passes over it
        {"17", unparsed},                                            // a number alone
        {"2024-05-06T07:00:08Z,44.1,55.1,1,2,3,4\r", ok},            // a carriage return ends a line too
        {"2024-02-29T07:00:09Z,44.1,55.1,1,2,3,4", ok},              // a leap day
        {"2023-02-29T07:00:10Z,44.1,55.1,1,2,3,4", bad_date},
        {"2024-04-31T07:00:11Z,44.1,55.1,1,2,3,4", bad_date},
        {"2024-13-01T07:00:12Z,44.1,55.1,1,2,3,4", bad_date},
        {"2024-05-06T24:00:13Z,44.1,55.1,1,2,3,4", bad_date},
        {"2024-05-06T07:60:14Z,44.1,55.1,1,2,3,4", bad_date},
        {"2024-05-00T07:00:15Z,44.1,55.1,1,2,3,4", bad_date},
        {"1999-05-06T07:00:16Z,44.1,55.1,1,2,3,4", bad_date},        // before the tracker's years
        {"20100-05-06T07:00:17Z,44.1,55.1,1,2,3,4", bad_date},       // a year byte of 100
        {"2024-05-06T07:00:18Z,90.000001,55.1,1,2,3,4", bad_position},
        {"2024-05-06T07:00:19Z,-90.5,55.1,1,2,3,4", bad_position},
        {"2024-05-06T07:00:20Z,44.1,180.000001,1,2,3,4", bad_position},
        {"2024-05-06T07:00:21Z,2386.093018,55.1,1,2,3,4", bad_position},  // what bytes FF FF FF FF give
        {"2024-05-06T07:00:22Z,-90,-180.0,0,0,0,0", ok, ",0,0,0,false"},
        {"2024-05-06T07:00:23Z,90.0,180,4294967295,0,0,0", ok, ",,,,"},  // a field that is no byte: none named
        {"2024-05-06T07:00:24Z,-33.856800,151.215300,40,204,57,255", ok, ",40,,12,true"},  // 0x39FF: dgps, course 1023
    };
    std::string data, want;
    int counts[5] = {};
    for (const auto &c : cases) {
        data += c.line + "\n";
        counts[c.why]++;
        if (c.why == ok)
            want += c.line.substr(0, c.line.find('\r')) + c.named + "\n";
    }
    fixture fx(data, lines({E1, "2024-05-06T07:08:41Z,44.1,55.1,60,", "2024-02-30T07:08:42Z,44.1,55.1,60,speeding",
                            "2024-05-06T07:08:43Z,44.1,181,60,speeding"}));
    run_result r = fx.run({"--format", "csv", fx.gps});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kCsvHead + want);
    EXPECT_EQ(r.err, "tracker_export: " + fx.gps + ": lines not of the file's line form, skipped: " +
                         std::to_string(counts[unparsed]) + "\ntracker_export: " + fx.gps +
                         ": lines with an impossible date, left out: " + std::to_string(counts[bad_date]) +
                         "\ntracker_export: " + fx.gps +
                         ": lines with coordinates outside -90..90, -180..180, left out: " +
                         std::to_string(counts[bad_position]) + "\n");
    // Events are checked the same way: an event without its kind does not parse.
    r = fx.run({"--format", "geojson", fx.gps, fx.events});
    EXPECT_EQ(json::parse(r.out)["features"][0]["properties"]["kind"], "speeding");
    EXPECT_EQ(r.err.substr(0, r.err.find(fx.gps)),
              "tracker_export: " + fx.events + ": lines not of the file's line form, skipped: 1\ntracker_export: " +
                  fx.events + ": lines with an impossible date, left out: 1\ntracker_export: " + fx.events +
                  ": lines with coordinates outside -90..90, -180..180, left out: 1\ntracker_export: ");
}

TEST(TrackerExport, TheCommandLineRefusesWhatItCannotUse)
{
    fixture fx;
    const std::string usage = "usage: tracker_export [--format gpx|geojson|csv|html] [--from T] [--to T] [--linear] "
                              "FILE.gps.txt [FILE.event.txt]\n";
    const std::string kForms = "neither a Unix time, a date (2024-05-06) nor a date and time with Z or an offset "
                               "(2024-05-06T07:08:09Z, 2024-05-06T09:08:09+02:00)\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, usage},
        {{"--format"}, 2, "tracker_export: option \"--format\" needs a value\n" + usage},
        {{"--format", "kml", fx.gps}, 2, "tracker_export: format \"kml\" unknown: gpx, geojson, csv or html\n"},
        {{"--from", "-5", fx.gps}, 2, "tracker_export: from \"-5\" refused: negative\n"},
        {{"--to", "99999999999999999999", fx.gps}, 2, "tracker_export: to \"99999999999999999999\" refused: out of range\n"},
        {{"--speed", fx.gps}, 2, "tracker_export: option \"--speed\" unknown\n" + usage},
        {{fx.gps, fx.events, fx.gps}, 2, usage},
        // Dates that are no dates, or no time the range can be meant at.
        {{"--from", "2026-12-32", fx.gps}, 2,
         "tracker_export: from \"2026-12-32\" refused: read as 2026-12-32T00:00:00Z, no such date or time\n"},
        {{"--to", "2026-02-29T10:00:00Z", fx.gps}, 2,
         "tracker_export: to \"2026-02-29T10:00:00Z\" refused: read as 2026-02-29T10:00:00Z, no such date or time\n"},
        {{"--from", "1969-12-31T23:00:00Z", fx.gps}, 2,
         "tracker_export: from \"1969-12-31T23:00:00Z\" refused: read as 1969-12-31T23:00:00Z, before 1970\n"},
        {{"--from", "2026-12-17T10:00:00", fx.gps}, 2,
         "tracker_export: from \"2026-12-17T10:00:00\" refused: read as 2026-12-17T10:00:00 without Z or an offset "
         "from UTC\n"},
        {{"--from", "17.12.2026", fx.gps}, 2, "tracker_export: from \"17.12.2026\" refused: " + kForms},
        {{"--from", "yesterday", fx.gps}, 2, "tracker_export: from \"yesterday\" refused: " + kForms},
        {{"--to", "2026-12-17T10:00:00+2", fx.gps}, 2, "tracker_export: to \"2026-12-17T10:00:00+2\" refused: " + kForms},
        {{"--to", "1714979289x", fx.gps}, 2, "tracker_export: to \"1714979289x\" refused: " + kForms},
        // An event file that is none: named as a location file, or holding
        // location lines.
        {{fx.gps, fx.gps}, 2, "tracker_export: " + fx.gps + ": not an event file: named as a location file\n"},
        {{fx.gps, fx.dir.write("copy.event.txt", kTrack)}, 2,
         "tracker_export: " + fx.dir.file("copy.event.txt") + ": not an event file: it holds location lines\n"},
        {{fx.dir.file("missing.gps.txt")}, 1, "tracker_export: " + fx.dir.file("missing.gps.txt") +
                                                   ": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        run_result r = fx.run(c.args);
        EXPECT_EQ(r.status, c.status) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "") << c.err;
    }
}

TEST(TrackerExport, RangeTimesAreUnixTimesDatesOrDatesAndTimesWithTheirOffsetApplied)
{
    fixture fx;
    // Each pair names the range after F2 up to and including F5.
    const std::vector<std::pair<std::string, std::string>> ranges = {
        {T2, T5},
        {"0x" + [] { char b[32]; snprintf(b, sizeof b, "%llx", 1714979319ull); return std::string(b); }(), T5},
        {"2024-05-06T07:08:39Z", "2024-05-06T07:30:30Z"},
        {"2024-05-06T09:08:39+02:00", "2024-05-06T02:30:30-05:00"},
        {"2024-05-06T12:38:39+0530", "2024-05-06T07:30:30Z"},
    };
    for (const auto &[from, to] : ranges) {
        run_result r = fx.run({"--format", "csv", "--from", from, "--to", to, fx.gps}, "America/New_York");
        EXPECT_EQ(r.status, 0) << from << " " << r.err;
        EXPECT_EQ(r.out, kCsvHead + csv({F3, F4, F5})) << from << " " << to;
    }
    // A date alone is midnight UTC: the whole of 2024-05-06, and nothing of
    // the day after.
    EXPECT_EQ(fx.run({"--format", "csv", "--from", "2024-05-06", "--to", "2024-05-07", fx.gps}).out,
              kCsvHead + csv({F1, F2, F3, F4, F5, F6, F7}));
    EXPECT_EQ(fx.run({"--format", "csv", "--from", "2024-05-07", fx.gps}).out, kCsvHead);
}

// The map page marks the points where the tracker had no fix and repeated
// its last known position.
TEST(TrackerExport, TheMapPageMarksPointsThatAreNoFix)
{
    // Word 5,76 (0x054C): bit 12 clear.
    fixture fx(lines({F1, "2024-05-06T07:08:19Z,44.444500,55.555600,0,197,5,76", F2}), "");
    run_result r = fx.run({"--format", "html", fx.gps});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("no fix, last known position (1 points)"), std::string::npos);
    size_t mark = r.out.find("<circle class=\"nofix\"");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_NE(r.out.find("<title>no fix, last known position 2024-05-06T07:08:19Z</title>", mark), std::string::npos);
    EXPECT_EQ(r.out.find("<circle class=\"nofix\"", mark + 1), std::string::npos);
    // A track of fixes has neither marks nor the legend's entry.
    r = fx.run({"--format", "html", fixture().gps});
    EXPECT_EQ(r.out.find("nofix\""), std::string::npos);
    EXPECT_EQ(r.out.find("no fix"), std::string::npos);
}

// timesift and tracker_export read the same stamps the same way, in any
// time zone: the lines timesift prints for a range are the fixes the
// export writes for it.
TEST(TrackerExport, TakesTheLinesTimesiftPrintsForTheSameRange)
{
    fixture fx;
    for (const char *tz : {"UTC", "America/New_York", "Asia/Kolkata"}) {
        run_result sift = run_program(TIMESIFT_PATH, fx.dir, {fx.gps, T2, T5}, tz);
        run_result exp = fx.run({"--format", "csv", "--from", T2, "--to", T5, fx.gps}, tz);
        ASSERT_EQ(sift.status, 0) << tz;
        EXPECT_EQ(sift.out, lines({F3, F4, F5})) << tz;
        std::string rows;
        for (size_t at = kCsvHead.size(); at < exp.out.size();) {
            size_t end = exp.out.find('\n', at);
            std::string row = exp.out.substr(at, end - at);
            for (int i = 0; i < 4; i++)  // the named columns off
                row.erase(row.rfind(','));
            rows += row + "\n";
            at = end + 1;
        }
        EXPECT_EQ(rows, sift.out) << tz;
    }
}

// A track too long to hold in memory: GeoJSON keeps a segment's times and
// fields in a temporary file until its positions are written, and the map
// page draws a thinned track.
TEST(TrackerExport, LongTracksPassThroughTheTemporaryFile)
{
    const int n = 200000;  // 23 bytes of times each: more than the 4 MiB kept in memory
    std::string data;
    data.reserve(static_cast<size_t>(n) * 56);
    char line[96];
    for (int i = 0; i < n; i++) {
        int t = i % 86400;
        snprintf(line, sizeof line, "2024-05-%02dT%02d:%02d:%02dZ,44.%06d,55.%06d,%d,1,2,3\n", 6 + i / 86400,
                 t / 3600, t / 60 % 60, t % 60, i % 1000000, (i * 7) % 1000000, i % 256);
        data += line;
    }
    fixture fx(data, "");
    run_result r = fx.run({"--format", "geojson", fx.gps});
    ASSERT_EQ(r.status, 0) << r.err;
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["features"].size(), 1u);
    const json &p = doc["features"][0]["properties"];
    ASSERT_EQ(p["times"].size(), static_cast<size_t>(n));
    ASSERT_EQ(p["fields"].size(), static_cast<size_t>(n));
    ASSERT_EQ(doc["features"][0]["geometry"]["coordinates"].size(), static_cast<size_t>(n));
    for (int i : {0, 1, 4095, 131072, n - 1}) {
        int t = i % 86400;
        snprintf(line, sizeof line, "2024-05-%02dT%02d:%02d:%02dZ", 6 + i / 86400, t / 3600, t / 60 % 60, t % 60);
        EXPECT_EQ(p["times"][i], line) << i;
        EXPECT_EQ(p["fields"][i][0], i % 256) << i;
    }

    r = fx.run({"--format", "html", fx.gps});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("200000 fixes in 1 segments"), std::string::npos);
    size_t drawn = r.out.find(" of the fixes drawn.");
    ASSERT_NE(drawn, std::string::npos);
    size_t count = std::stoul(r.out.substr(r.out.rfind("<p>", drawn) + 3));
    EXPECT_GT(count, 10000u);
    EXPECT_LE(count, 20001u);
}

// The page must open from a file anywhere: it names nothing to load.
TEST(TrackerExport, TheMapPageHoldsEverythingItShows)
{
    fixture fx;
    run_result r = fx.run({"--format", "html", fx.gps, fx.events});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &page = r.out;
    EXPECT_NE(page.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';"), std::string::npos);
    for (const char *loads : {"src=", "href=", "url(", "@import", "http:", "https:", "//"})
        EXPECT_EQ(page.find(loads), std::string::npos) << loads;
    EXPECT_NE(page.find("<title>Track of 0123456789ABCDEF</title>"), std::string::npos);
    EXPECT_NE(page.find("7 fixes in 3 segments"), std::string::npos);
    EXPECT_NE(page.find("from 2024-05-06T07:08:09Z to 2024-05-06T08:40:31Z"), std::string::npos);
    // Three polylines, start and end, two events with their kind, a slider.
    size_t polylines = 0;
    for (size_t at = 0; (at = page.find("<polyline class=\"track\"", at)) != std::string::npos; at++)
        polylines++;
    EXPECT_EQ(polylines, 3u);
    EXPECT_NE(page.find("class=\"start\""), std::string::npos);
    EXPECT_NE(page.find("class=\"end\""), std::string::npos);
    EXPECT_NE(page.find(">speeding</text>"), std::string::npos);
    EXPECT_NE(page.find(">tracker removed</text>"), std::string::npos);
    EXPECT_NE(page.find("<input type=\"range\" id=\"slider\" min=\"0\" max=\"6\""), std::string::npos);
}

TEST(TrackerExport, TheDistanceIsMeasuredAlongEachSegment)
{
    // One degree of latitude is 111.2 km on the mean sphere; the gap between
    // the segments counts for nothing.
    fixture fx(lines({"2024-05-06T07:00:00Z,10.000000,20.000000,0,0,0,0", "2024-05-06T07:01:00Z,11.000000,20.000000,0,0,0,0",
                      "2024-05-06T09:00:00Z,50.000000,20.000000,0,0,0,0", "2024-05-06T09:01:00Z,50.500000,20.000000,0,0,0,0"}),
               "");
    run_result r = fx.run({"--format", "html", fx.gps});
    EXPECT_NE(r.out.find("4 fixes in 2 segments, 166.79 km,"), std::string::npos) << r.out.substr(0, 2000);
}

}  // namespace

// A history that logrotate has rotated twice: the oldest part compressed, the
// next one plain (compressed a day later), the rest in the live file.
// Built without zlib, tracker_export cannot read the compressed files these
// tests are made of.
#ifdef EXPORT_READS_GZIP
#define SKIP_WITHOUT_GZIP()
#else
#define SKIP_WITHOUT_GZIP() GTEST_SKIP() << "tracker_export was built without zlib (Debian package zlib1g-dev)"
#endif

struct rotated_fixture {
    scratch_dir dir;
    scratch_dir whole;  // the same lines, each kind in one plain file
    std::string gps, events, whole_gps, whole_events;
    rotated_fixture()
    {
        gps = dir.file(kImei + ".gps.txt");
        events = dir.file(kImei + ".event.txt");
        compressed(gps + "-20240506-1714979400", lines({F1, F2, F3}));
        dir.write(kImei + ".gps.txt-20240506-1714981000", lines({F4, F5}));
        dir.write(kImei + ".gps.txt", lines({F6, F7}));
        compressed(events + "-20240506-1714979400", lines({E1}));
        dir.write(kImei + ".event.txt", lines({E2}));
        // Not rotated files of this device: never read.
        dir.write(kImei + ".gps.txt.bak", "garbage\n");
        dir.write(kImei + ".gps.txt-notes", "garbage\n");
        dir.write(kImei + ".gps.txt-2024050", "garbage\n");
        whole_gps = whole.write(kImei + ".gps.txt", kTrack);
        whole_events = whole.write(kImei + ".event.txt", kEvents);
    }
    static void compressed(const std::string &path, const std::string &text)
    {
        append_file(path, text);
        std::string out;
        ASSERT_EQ(shell("gzip -n '" + path + "'", out), 0) << out;
    }
};

TEST(TrackerExport, RotatedFilesAreReadWithTheLiveOneAsOneFile)
{
    SKIP_WITHOUT_GZIP();
    rotated_fixture fx;
    const std::vector<std::vector<std::string>> ranges = {
        {},                                        // everything
        {"--from", T2},                            // begins in the compressed file
        {"--from", T5, "--to", T6},                // within the plain rotated file and the live one
        {"--to", T2},                              // ends in the compressed file
        {"--from", "2024-05-06T07:20:00Z"},        // begins between two files
        {"--from", T1, "--to", T6, "--linear"},
    };
    for (const auto &range : ranges) {
        for (const char *format : {"gpx", "csv"}) {
            std::vector<std::string> args = {"--format", format};
            args.insert(args.end(), range.begin(), range.end());
            std::string joined;
            for (const std::string &a : args)
                joined += a + " ";
            SCOPED_TRACE(joined);
            std::vector<std::string> rotated = args, whole = args;
            rotated.push_back(fx.gps);
            whole.push_back(fx.whole_gps);
            if (std::string(format) == "gpx") {
                rotated.push_back(fx.events);
                whole.push_back(fx.whole_events);
            }
            run_result r = run_program(TRACKER_EXPORT_PATH, fx.dir, rotated);
            run_result w = run_program(TRACKER_EXPORT_PATH, fx.whole, whole);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, w.out);
        }
    }
}

TEST(TrackerExport, RightAfterARotationTheRotatedFilesAreTheHistory)
{
    SKIP_WITHOUT_GZIP();
    rotated_fixture fx;
    std::string out;
    ASSERT_EQ(shell("cat '" + fx.gps + "' >> '" + fx.dir.file(kImei + ".gps.txt-20240506-1714990000") + "' && rm '" +
                        fx.gps + "'",
                    out),
              0);
    run_result r = run_program(TRACKER_EXPORT_PATH, fx.dir, {"--format", "csv", fx.gps});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kCsvHead + csv({F1, F2, F3, F4, F5, F6, F7}));
    // With no file at all there is nothing to read, as before.
    scratch_dir empty;
    r = run_program(TRACKER_EXPORT_PATH, empty, {"--format", "csv", empty.file(kImei + ".gps.txt")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST(TrackerExport, RotatedFilesTooOldForTheRangeAreNotOpened)
{
    SKIP_WITHOUT_GZIP();
    rotated_fixture fx;
    // Rotated on 1 January: nothing in it can be later than a day after.
    std::string old = fx.dir.write(kImei + ".gps.txt-20240101-1704067200.gz", "not gzip at all\n");
    run_result r = run_program(TRACKER_EXPORT_PATH, fx.dir, {"--format", "csv", "--from", T1, fx.gps});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kCsvHead + csv({F2, F3, F4, F5, F6, F7}));
    // Over a range that it may hold it is read, and its fault is said.
    r = run_program(TRACKER_EXPORT_PATH, fx.dir, {"--format", "csv", fx.gps});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("tracker_export: " + old + ": cannot decompress"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, kCsvHead + csv({F1, F2, F3, F4, F5, F6, F7}));
}
