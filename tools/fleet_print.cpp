// SPDX-License-Identifier: Apache-2.0
// The rows as an aligned table, as JSON (one object per device and line),
// and in the Prometheus text format for node_exporter's textfile collector.
#include "fleet.h"

#include "utc_stamp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

// Renders the rows in three forms, each printer appending to the caller's string and leaving the
// writing to the caller. The row fields use 0 or an empty string for unknown, and each form shows
// that its own way: "-" in the table, null in JSON, and in the Prometheus text no sample for an
// unknown time. Table and JSON share the stamp text made here, which is also "-" for a time that
// cannot be converted, while the metrics give plain seconds. The duration parser at the end serves
// the command line and is independent of the printers.
std::string stamp_text(int64_t t)
{
    utc_fields f;
    if (t == 0 || !utc_from_time(t, f))
        return "-";
    char out[64];
    write_stamp(f, out, sizeof out);
    return out;
}

// An address with colons of its own is put in brackets, as otherwise the port could not be told
// from its last group. Port 0 means unknown and is left out.
static std::string peer_text(const fleet_row &r)
{
    if (r.address.empty())
        return "-";
    bool v6 = r.address.find(':') != std::string::npos;
    std::string host = v6 ? "[" + r.address + "]" : r.address;
    return r.port != 0 ? host + ":" + std::to_string(r.port) : host;
}

void print_table(const std::vector<fleet_row> &rows, std::string &out)
{
    std::vector<std::vector<std::string>> cells;
    // The heading is a row like the others, so it takes part in the widths. Its cell count sizes
    // the width array: a new column must be added here and, at the same place, in the row below.
    cells.push_back({"IMEI", "STATE", "SINCE/LAST_SEEN", "ADDRESS", "PID", "LAST_REPORT", "POSITION", "LAST_EVENT",
                     "24H", "BYTES", "STATUS"});
    for (const fleet_row &r : rows) {
        std::string position = r.report_time != 0 ? r.latitude + "," + r.longitude : "-";
        std::string event = r.event_time != 0 ? stamp_text(r.event_time) + " " + r.event_kind : "-";
        // The third column depends on the state: the start of the connection for an online device,
        // the last change to its files for an offline one.
        cells.push_back({r.imei, r.online ? "online" : "offline", stamp_text(r.online ? r.since : r.last_seen),
                         peer_text(r), r.online ? std::to_string(r.pid) : "-", stamp_text(r.report_time), position,
                         event, std::to_string(r.reports_24h), std::to_string(r.bytes),
                         r.has_status && !r.status.empty() ? r.status : "-"});
    }
    // Widths must be final before the first line is put out, hence the two passes. They count
    // bytes, not characters.
    std::vector<size_t> width(cells[0].size(), 0);
    for (const auto &row : cells)
        for (size_t i = 0; i < row.size(); i++)
            width[i] = std::max(width[i], row[i].size());
    for (const auto &row : cells) {
        std::string line;
        for (size_t i = 0; i < row.size(); i++) {
            line += row[i];
            // Pads to the widest cell plus two blanks: "online" beside "offline" gets 7 - 6 + 2 =
            // 3. The width is at least the cell's size, so the subtraction cannot wrap. The last
            // column is not padded, which avoids trailing blanks.
            if (i + 1 < row.size())
                line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        out += line + "\n";
    }
}

static void json_string(std::string &out, const std::string &s)
{
    out += '"';
    // The bytes must be unsigned here: as a negative char, one above 0x7f would miss the range
    // test and be widened to eight hex digits.
    for (unsigned char ch : s) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
            // Bytes beyond ASCII are shown by their value: a tracker's text
            // need not be UTF-8, and the output must stay valid JSON.
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", ch);
            out += esc;
        } else {
            out += static_cast<char>(ch);
        }
    }
    out += '"';
}

static void json_stamp(std::string &out, int64_t t)
{
    if (t == 0)
        out += "null";
    else
        json_string(out, stamp_text(t));
}

// Every key is present in each object, with null for what is unknown, so a reader need not test
// for missing keys.
void print_json(const std::vector<fleet_row> &rows, std::string &out)
{
    for (const fleet_row &r : rows) {
        out += "{\"imei\":";
        json_string(out, r.imei);
        out += r.online ? ",\"online\":true" : ",\"online\":false";
        out += ",\"since\":";
        json_stamp(out, r.since);
        out += ",\"last_seen\":";
        json_stamp(out, r.last_seen);
        out += ",\"address\":";
        if (r.address.empty())
            out += "null";
        else
            json_string(out, r.address);
        out += ",\"port\":" + (r.port != 0 ? std::to_string(r.port) : std::string("null"));
        // A pid means something only while a process serves the device, so an offline row has
        // null.
        out += ",\"pid\":" + (r.online ? std::to_string(r.pid) : std::string("null"));
        out += ",\"last_report\":";
        if (r.report_time == 0) {
            out += "null";
        } else {
            out += "{\"time\":";
            json_stamp(out, r.report_time);
            // The coordinates are numbers as the server wrote them, valid JSON.
            out += ",\"latitude\":" + r.latitude + ",\"longitude\":" + r.longitude + "}";
        }
        out += ",\"last_event\":";
        if (r.event_time == 0) {
            out += "null";
        } else {
            out += "{\"time\":";
            json_stamp(out, r.event_time);
            out += ",\"kind\":";
            json_string(out, r.event_kind);
            out += "}";
        }
        out += ",\"status\":";
        // An empty status file gives "" and a missing one null; the table shows "-" for both.
        if (r.has_status)
            json_string(out, r.status);
        else
            out += "null";
        out += ",\"reports_24h\":" + std::to_string(r.reports_24h);
        out += ",\"bytes\":" + std::to_string(r.bytes) + "}\n";
    }
}

static void metric_head(std::string &out, const char *name, const char *type, const char *help)
{
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void print_prometheus(const std::vector<fleet_row> &rows, std::string &out)
{
    // Counts the rows as passed in, so any filter applied before shows in both totals.
    size_t online = static_cast<size_t>(std::count_if(rows.begin(), rows.end(), [](const fleet_row &r) { return r.online; }));
    metric_head(out, "tracker_fleet_devices", "gauge", "Devices with files in the data folder, online or not.");
    out += "tracker_fleet_devices{state=\"online\"} " + std::to_string(online) + "\n";
    out += "tracker_fleet_devices{state=\"offline\"} " + std::to_string(rows.size() - online) + "\n";
    // One metric: has decides whether a row gets a sample, value supplies it. The lambdas capture
    // nothing, which lets them convert to these plain function pointers.
    struct per_device {
        const char *name, *help;
        bool (*has)(const fleet_row &);
        long long (*value)(const fleet_row &);
    };
    // Times need a has test because a 0 would be read as a moment in 1970. The counts and the
    // online flag are valid at 0 and are given for each row.
    static const per_device kMetrics[] = {
        {"tracker_device_online", "1 while a server process serves the device, else 0.",
         [](const fleet_row &) { return true; }, [](const fleet_row &r) -> long long { return r.online; }},
        {"tracker_device_online_since_timestamp_seconds", "Start of the device's current connection.",
         [](const fleet_row &r) { return r.online && r.since != 0; }, [](const fleet_row &r) -> long long { return r.since; }},
        {"tracker_device_last_seen_timestamp_seconds", "Latest change the server made to the device's files.",
         [](const fleet_row &r) { return r.last_seen != 0; }, [](const fleet_row &r) -> long long { return r.last_seen; }},
        {"tracker_device_last_report_timestamp_seconds", "Stamp of the device's last location report.",
         [](const fleet_row &r) { return r.report_time != 0; }, [](const fleet_row &r) -> long long { return r.report_time; }},
        {"tracker_device_reports_24h", "Location reports stamped in the last 24 hours.",
         [](const fleet_row &) { return true; }, [](const fleet_row &r) -> long long { return static_cast<long long>(r.reports_24h); }},
        {"tracker_device_files_bytes", "Sizes of the device's files added up.",
         [](const fleet_row &) { return true; }, [](const fleet_row &r) -> long long { return static_cast<long long>(r.bytes); }},
    };
    // Metrics outside, rows inside: the text format wants the samples of one metric together under
    // a single heading.
    for (const per_device &m : kMetrics) {
        metric_head(out, m.name, "gauge", m.help);
        for (const fleet_row &r : rows)
            if (m.has(r))
                out += std::string(m.name) + "{imei=\"" + r.imei + "\"} " + std::to_string(m.value(r)) + "\n";
    }
}

bool parse_duration(const char *text, int64_t &seconds)
{
    // strtoull would skip leading blanks and accept a sign, turning "-1" into a huge number;
    // asking for a digit first rules both out.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 10);
    if (errno != 0)
        return false;
    int64_t unit = 0;
    // The unit must be the last character, so "1h30m" is refused. A plain number counts as
    // seconds.
    if (*end == '\0' || (end[0] == 's' && end[1] == '\0'))
        unit = 1;
    else if (end[0] == 'm' && end[1] == '\0')
        unit = 60;
    else if (end[0] == 'h' && end[1] == '\0')
        unit = 3600;
    else if (end[0] == 'd' && end[1] == '\0')
        unit = kDaySeconds;
    // The limit is divided rather than n multiplied, so the test itself cannot overflow; unit 0 is
    // ruled out before that division. "15m" gives 15 * 60 = 900. seconds is left untouched on
    // refusal.
    if (unit == 0 || n > static_cast<unsigned long long>(INT64_MAX / unit))
        return false;
    seconds = static_cast<int64_t>(n) * unit;
    return true;
}
