// SPDX-License-Identifier: Apache-2.0
// The simulated tracker's protocol side: login, reports, status packets,
// alarms and answers, through the tracker's fixed send queue.
#include "sim_tracker.h"

#include "ZR12_packet.h"
#include "sim_packet.h"

#include <cstdio>
#include <cstring>

// Turns received bytes, the clock and random draws into packets in one tracker's send buffer.
// Begin empties the buffers and queues the login; input then recognises its reply and queues
// answers to commands, online sets the time of the first report, and each report call queues
// packets and sets the next time. Packets pass through queue_packet, which numbers them and notes
// where counted ones end. The count itself is made later, when the caller tells how many bytes
// were sent.
uint32_t sim_random(SimTracker &t)
{
    // Xorshift maps only zero to zero, so a nonzero state stays nonzero; init replaces a zero
    // starting value for that reason.
    uint32_t x = t.rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    t.rng = x;
    return x;
}

void sim_tracker_init(SimTracker &t, uint64_t imei, uint32_t seed, const SimRoute &route)
{
    memset(&t, 0, sizeof t);
    t.imei = imei;
    // Distinct, never zero, and the same for the same IMEI and seed.
    t.rng = static_cast<uint32_t>(imei * 0x9E3779B97F4A7C15ull >> 32) ^ seed;
    if (t.rng == 0)
        t.rng = 0x6D2B79F5u;
    t.state = SimState::waiting;
    // 0 is a valid descriptor, so the value left by memset could not mean no connection.
    t.fd = -1;
    // Speeds run from 20 to 89 km/h and, on the next line, satellites from 4 to 12.
    t.speed_kmh = 20 + sim_random(t) % 70;
    t.satellites = 4 + sim_random(t) % 9;
    t.start_m = route.length_m * (sim_random(t) % 10000) / 10000.0;
    t.voltage_phase_ms = static_cast<int64_t>(sim_random(t) % 3600) * 1000;
}

/* ---- send queue */

// Appends one packet with the next serial. Returns false, counting a fault,
// when it does not fit or too many counted packets are waiting.
static bool queue_packet(SimTracker &t, bool long_form, uint8_t protocol, const uint8_t *data, size_t len,
                         int counted, SimFaultLog &log, SimCounters &c)
{
    // Wraps from 65535 to 0. It is stored only after the packet fits, so a refused packet leaves
    // no gap in the numbering.
    uint16_t serial = static_cast<uint16_t>(t.serial + 1);
    uint8_t *at = t.out + t.out_len;
    size_t room = kSimOutSize - t.out_len;
    size_t n = 0;
    // An uncounted packet needs no entry in the counted arrays and is limited by the bytes left
    // alone.
    if (counted < 0 || t.counted_len < kSimCountedMax)
        n = long_form ? sim_long_packet(protocol, data, len, serial, at, room)
                      : sim_short_packet(protocol, data, len, serial, at, room);
    if (n == 0) {
        sim_fault(log, c, SimFault::queue_full, 0);
        return false;
    }
    t.serial = serial;
    t.out_len += n;
    if (counted >= 0) {
        t.counted_end[t.counted_len] = static_cast<uint16_t>(t.out_len);
        t.counted_report[t.counted_len] = counted == 1;
        t.counted_len++;
    }
    return true;
}

// The sign matters in queue_packet: below 0 leaves no entry, and of the other values 1 is marked
// as a report.
constexpr int kUncounted = -1, kAnswer = 0, kReport = 1;

void sim_tracker_written(SimTracker &t, size_t n, SimCounters &c)
{
    if (n > t.out_len)
        n = t.out_len;
    memmove(t.out, t.out + n, t.out_len - n);
    t.out_len -= n;
    size_t kept = 0;
    // With ends at 40 and 100 and n = 60, the first packet is counted and the second's end moves
    // to 40. Entries are compacted in place, which works because kept never passes i.
    for (size_t i = 0; i < t.counted_len; i++) {
        if (t.counted_end[i] <= n) {
            (t.counted_report[i] ? c.reports : c.commands)++;
            continue;
        }
        t.counted_end[kept] = static_cast<uint16_t>(t.counted_end[i] - n);
        t.counted_report[kept] = t.counted_report[i];
        kept++;
    }
    t.counted_len = static_cast<uint8_t>(kept);
}

void sim_tracker_begin(SimTracker &t, SimFaultLog &log, SimCounters &c)
{
    t.in_len = 0;
    t.out_len = 0;
    t.counted_len = 0;
    t.in_stray = false;
    t.shut = false;
    t.serial = 0;
    uint8_t imei[kSimImeiBytes];
    sim_login_data(t.imei, imei);
    queue_packet(t, false, kProtoLogin, imei, sizeof imei, kUncounted, log, c);
    // queue_packet has just stored the login's serial, which is 1 on a fresh connection; the reply
    // must carry the same one to count as a login.
    t.login_serial = t.serial;
}

/* ---- answers */

unsigned sim_millivolts(const SimTracker &t, int64_t now_ms)
{
    // 601 steps, from 4200 down to 3600 mV with both ends included. At a sum of 61000 ms the drop
    // is 10, which gives 4190 mV.
    int64_t span = kSimMillivoltsFull - kSimMillivoltsLow + 1;
    int64_t drop = ((now_ms + t.voltage_phase_ms) / kSimDrainMsPerMillivolt) % span;
    // The remainder of a negative time is negative; adding the span brings it back into the range
    // 0 to 600.
    if (drop < 0)
        drop += span;
    return static_cast<unsigned>(kSimMillivoltsFull - drop);
}

// The setup commands the server sends at login; a tracker acknowledges them.
static bool is_setup_keyword(const char *word, size_t n)
{
    static const char *const setup[] = {"MUTESW", "TASK", "MODE",   "GPSMODE", "SPEED",
                                        "POWERALM", "SERVER", "GMT", "SENALM"};
    // The lengths are compared first, so a longer word such as TASKS does not match and memcmp
    // stays within both texts.
    for (const char *s : setup)
        if (strlen(s) == n && memcmp(s, word, n) == 0)
            return true;
    return false;
}

size_t sim_answer(const SimTracker &t, int64_t now_ms, const char *command, size_t n, char *out)
{
    while (n > 0 && (command[n - 1] == '\n' || command[n - 1] == '\r'))
        n--;
    size_t word = 0;
    while (word < n && command[word] != ',' && command[word] != '#')
        word++;
    char text[kSimAnswerTextMax + 1];
    int len;
    if (word == 6 && memcmp(command, "STATUS", 6) == 0) {
        unsigned mv = sim_millivolts(t, now_ms);
        // Whole volts and hundredths, cut rather than rounded: 4187 mV reads 4.18V.
        len = snprintf(text, sizeof text,
                       "Battery:%u.%02uV,NORMAL;GPRS:Link Up;GSM Signal Level:Strong;GPS:Successful positioning",
                       mv / 1000, mv % 1000 / 10);
    } else {
        // The command is echoed so its answer can be told apart in the
        // command-output file; a long one is cut to leave room for the verdict.
        const char *verdict = is_setup_keyword(command, word) ? " OK" : " unknown command";
        size_t keep = kSimAnswerTextMax - strlen(verdict);
        int shown = static_cast<int>(n < keep ? n : keep);
        // The precision bounds the read, as the command need not be terminated.
        len = snprintf(text, sizeof text, "%.*s%s", shown, command, verdict);
    }
    size_t m = len < 0 ? 0 : static_cast<size_t>(len);
    // snprintf returns the length the whole text would have had, so it is capped before the copy.
    if (m > kSimAnswerTextMax)
        m = kSimAnswerTextMax;
    memcpy(out, text, m);
    return m;
}

/* ---- input */

// Handles one whole packet from the server. Returns true for the login reply.
static bool handle_packet(SimTracker &t, const SimInbound &in, int64_t now_ms, SimFaultLog &log, SimCounters &c)
{
    if (!in.intact) {
        sim_fault(log, c, SimFault::bad_packet, 0);
        return false;
    }
    uint16_t serial = static_cast<uint16_t>(in.serial[0] << 8 | in.serial[1]);
    if (!in.long_form && in.protocol == kProtoLogin) {
        c.replies++;
        // A reply that comes in another state or with another serial still counts in replies but
        // is no login.
        return t.state == SimState::logging_in && serial == t.login_serial;
    }
    if (!in.long_form && in.protocol == kProtoStatus) {
        c.replies++;
        return false;
    }
    const uint8_t *flags = nullptr;
    const char *command = nullptr;
    size_t n = 0;
    if (!sim_command_text(in, &flags, &command, &n)) {
        sim_fault(log, c, SimFault::bad_packet, 0);
        return false;
    }
    char text[kSimAnswerTextMax];
    size_t len = sim_answer(t, now_ms, command, n, text);
    uint8_t data[kSimAnswerPreamble + kSimAnswerTextMax];
    size_t d = sim_answer_data(flags, text, len, data);
    queue_packet(t, true, kProtoCommandResponse, data, d, kAnswer, log, c);
    return false;
}

bool sim_tracker_input(SimTracker &t, int64_t now_ms, SimFaultLog &log, SimCounters &c)
{
    bool logged_in = false;
    size_t at = 0;
    while (at < t.in_len) {
        SimInbound in;
        SimFrame f = sim_frame(t.in + at, t.in_len - at, in);
        // A packet longer than the whole input buffer can never be taken:
        // its first byte goes like a stray one, and framing looks again.
        if (f == SimFrame::need_more && t.in_len - at < kSimInSize)
            break;
        if (f != SimFrame::packet) {
            if (!t.in_stray)
                sim_fault(log, c, SimFault::bad_bytes, 0);
            // Kept in the tracker between calls, so one run of stray bytes split over several
            // reads gives one fault.
            t.in_stray = true;
            at++;
            continue;
        }
        t.in_stray = false;
        if (handle_packet(t, in, now_ms, log, c))
            logged_in = true;
        at += in.length;
    }
    // The start of an incomplete packet moves to the front, where the next bytes received can join
    // it.
    memmove(t.in, t.in + at, t.in_len - at);
    t.in_len -= at;
    return logged_in;
}

/* ---- reports */

void sim_tracker_online(SimTracker &t, const SimBehaviour &b, int64_t now_ms)
{
    t.failures = 0;
    // With 10000 ms the first report falls 0 to 9999 ms from now. The test for zero also keeps the
    // remainder from dividing by zero.
    t.next_report_ms = b.interval_ms > 0 ? now_ms + sim_random(t) % static_cast<uint64_t>(b.interval_ms) : 0;
}

static SimFix fix_at(const SimTracker &t, const SimRoute &route, int64_t now_ms)
{
    // Worked out from the clock rather than summed per report, so a missed report or a reconnect
    // does not shift the position. At 36 km/h, 60000 ms add 600 m to the start.
    double driven = t.start_m + t.speed_kmh / 3.6 * static_cast<double>(now_ms) / 1000.0;
    SimPosition p = sim_route_at(route, driven);
    return SimFix{p.lat, p.lon, t.speed_kmh, p.course, t.satellites};
}

static SimStatusWord status_word(const SimTracker &t, int64_t now_ms, uint8_t alarm_code)
{
    unsigned mv = sim_millivolts(t, now_ms);
    SimStatusWord w{};
    w.acc = true;
    w.charged = mv >= kSimMillivoltsFull - 20;
    // 0xFF stands for no alarm, because 0x00 is itself an alarm code. The code field is 0 in both
    // cases, and this flag tells them apart.
    w.alarm = alarm_code != 0xFF;
    w.located = 1;
    w.power = true;
    // Whole steps of 100 mV above the low mark: 3600 gives 0, 3950 gives 3 and 4200 gives 6.
    w.voltage_level = (mv - kSimMillivoltsLow) / 100;
    w.signal_level = 4;
    w.alarm_code = alarm_code == 0xFF ? 0 : alarm_code;
    return w;
}

void sim_tracker_report(SimTracker &t, const SimBehaviour &b, int64_t now_ms, int64_t wall_s, SimFaultLog &log,
                        SimCounters &c)
{
    SimFix fix = fix_at(t, *b.route, now_ms);
    SimStamp stamp = sim_stamp(wall_s);
    uint8_t data[kSimAlarmSize];
    size_t n = sim_location_data(fix, stamp, data);
    queue_packet(t, false, kProtoMergedLocation, data, n, kReport, log, c);

    if (++t.reports_since_status >= kSimStatusEvery) {
        t.reports_since_status = 0;
        n = sim_status_data(status_word(t, now_ms, 0xFF), data);
        queue_packet(t, false, kProtoStatus, data, n, kUncounted, log, c);
    }
    if (sim_random(t) % kSimAlarmOneIn == 0) {
        // Speeding when driving fast, else one of the two other alarms.
        static const uint8_t codes[] = {0x02, 0x01};
        uint8_t code = fix.speed_kmh >= 80 ? 0x00 : codes[sim_random(t) % 2];
        n = sim_alarm_data(fix, stamp, status_word(t, now_ms, code), data);
        queue_packet(t, false, kProtoAlarm, data, n, kUncounted, log, c);
    }

    // Counting from the planned time keeps a late call from shifting the schedule: due at 10000
    // and run at 10040, the next is 20000 with a 10 s interval. Run at 25000, the next is 35000
    // and the missed report is dropped.
    t.next_report_ms += b.interval_ms;
    if (t.next_report_ms <= now_ms)  // fell behind: keep the pace from now on
        t.next_report_ms = now_ms + b.interval_ms;
}
