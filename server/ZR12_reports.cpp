// SPDX-License-Identifier: Apache-2.0
// The tracker's reports (location, alarm, status): decoded into lines of the
// location, event and diagnostic files.
#include "ZR12_reports.h"

#include "ZR12_packet.h"
#include "connection.h"
#include "report_lines.h"

#include <cstring>

// Location block, the first 18 data bytes of a location report:
//
//   0..5   time stamp: year - 2000, month, day, hour, minute, second
//   6      fourth field of the location line
//   7..10  latitude, unsigned, high byte first
//   11..14 longitude, unsigned, high byte first
//   15     third field of the location line: speed in km/h
//   16, 17 fifth and sixth fields: the course/status word, high byte first
//
// The course/status word:
//
//   bits 0..9  course in degrees, clockwise from north
//   bit 10     set: north latitude, clear: south
//   bit 11     set: west longitude, clear: east
//   bit 12     set: a GPS fix, clear: the last known position repeated
//   bit 13     set: a differential fix
//
// Alarm block: the same first 16 bytes, LBS length L at 18, L bytes of LBS
// data, then the 4-byte status word.
constexpr size_t kLatitude = 7;
constexpr size_t kLongitude = 11;
constexpr size_t kLbsLength = 18;
constexpr size_t kLbsData = 19;
constexpr size_t kCourseStatus = 16;
constexpr float kCoordinateDivisor = 1800000.0f;
constexpr unsigned kNorthBit = 1u << 10;
constexpr unsigned kWestBit = 1u << 11;

// Single precision on purpose: stored coordinates have always been computed
// this way, and history files must not change their last digit.
static double coordinate(const uint8_t *b)
{
    uint32_t raw = (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
                   (static_cast<uint32_t>(b[2]) << 8) | b[3];
    float q = static_cast<float>(raw) / kCoordinateDivisor;
    return static_cast<double>(q);
}

// The signed position of a location or alarm block: the coordinates are
// unsigned on the wire and the course/status word tells the hemispheres.
// A coordinate of exactly 0 keeps no sign, so it never prints as -0.000000.
struct position {
    double lat, lon;
};

static position signed_position(const uint8_t *r)
{
    unsigned word = (static_cast<unsigned>(r[kCourseStatus]) << 8) | r[kCourseStatus + 1];
    position p{coordinate(r + kLatitude), coordinate(r + kLongitude)};
    if (!(word & kNorthBit) && p.lat != 0)
        p.lat = -p.lat;
    if ((word & kWestBit) && p.lon != 0)
        p.lon = -p.lon;
    return p;
}

void process_information_package(Connection &c, const Inbound &in, int64_t now)
{
    // Cleared first, so bytes that a short report does not carry read as
    // zero rather than as leftovers of an earlier packet.
    uint8_t record[kReportRecordSize] = {};
    size_t len = in.length;
    if (len > kShortDataMax)
        len = kShortDataMax;
    memcpy(record, in.data, len);

    uint8_t protocol = in.protocol;
    log_line(c, now, "got information package %x data starting with %x %x\n", protocol, record[6], record[7]);
    switch (protocol) {
    case kProtoMergedLocation:
        log_line(c, now, "got gps/lbs merged info \n");
        print_gps_info(c, record, len, now);
        break;
    case kProtoLocation:
    case kProtoLocation2:
        print_gps_info(c, record, len, now);
        break;
    case kProtoAlarm:
    case kProtoAlarm2:
        process_alarm(c, record, len, now);
        break;
    default:
        log_failure(c, now, "weird information package, protocol number: %u\n", protocol);
        break;
    }
}

void print_gps_info(Connection &c, const uint8_t *r, size_t len, int64_t now)
{
    if (len < kGpsInfoSize) {
        log_failure(c, now, "location report too short: %zu data bytes, %zu needed\n", len, kGpsInfoSize);
        return;
    }
    position pos = signed_position(r);
    log_line(c, now, "got gps info, lat/long: %f %f\n", pos.lat, pos.lon);
    // Before the login nothing is stored: the line is not even formatted.
    if (!device_writes(c.files, DeviceFile::gps))
        return;
    char line[kReportLineMax];
    write_location_line(line, sizeof line, r, pos.lat, pos.lon, {r[15], r[6], r[16], r[17]});
    gpsprintf(c, "%s", line);
}

void process_alarm(Connection &c, const uint8_t *r, size_t len, int64_t now)
{
    size_t status_at = kLbsData + (len > kLbsLength ? r[kLbsLength] : 0);
    if (len <= kLbsLength || status_at + kStatusWordSize > len) {
        log_failure(c, now, "alarm report too short: %zu data bytes, %zu needed\n", len,
                    (len > kLbsLength ? status_at : kLbsData) + kStatusWordSize);
        return;
    }
    const uint8_t *status = r + status_at;
    log_line(c, now, "got alarm, info %x %x %x %x\n", status[0], status[1], status[2], status[3]);
    position pos = signed_position(r);
    log_line(c, now, "got alarm, lat/long: %f %f\n", pos.lat, pos.lon);
    if (device_writes(c.files, DeviceFile::event)) {
        char line[kReportLineMax];
        write_event_line(line, sizeof line, r, pos.lat, pos.lon, r[15], event_text(status[3]));
        eventprintf(c, "%s", line);
    }
    print_status_info(c, status, now);
}

void print_status_info(Connection &c, const uint8_t *status_info, int64_t now)
{
    unsigned s = status_info[0];
    log_line(c, now, "got status package, acc: %u  charged: %u alarm:%u located: %u power: %u voltage: %u\n", s & 1u,
             (s >> 1) & 1u, (s >> 2) & 1u, (s >> 3) & 7u, (s >> 6) & 1u, (s >> 7) & 1u);
}
