// SPDX-License-Identifier: Apache-2.0
// Presence out, commands in and their acknowledgements, on the forwarder's
// own thread: nothing here waits.
#include "command_relay.h"

#include "command_append.h"
#include "device_names.h"
#include "json_text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>

namespace {

int64_t wall_now() { return static_cast<int64_t>(time(nullptr)); }

std::string device_topic(const command_relay &r, const char *imei, const char *tail)
{
    return r.settings->topic_prefix + "/" + imei + tail;
}

bool link_up(const command_relay &r) { return r.link->state == link_state::up; }

bool publish(command_relay &r, const std::string &topic, const std::string &payload, bool retain, int &mid,
             int64_t now_ms)
{
    mid = 0;
    if (!link_up(r))
        return false;
    return mqtt_link_publish(*r.link, topic, payload.data(), payload.size(), mid, now_ms, retain);
}

void journal_failed(command_relay &r, int rc)
{
    if (!r.journal_failing)
        fprintf(stderr, "Cannot write %s: %s\n", kJournalName, strerror(rc));
    r.journal_failing = true;
}

void journal_ok(command_relay &r) { r.journal_failing = false; }

// Steps that must reach the journal: a failure is said once and the step
// tried again at a later tick.
bool step(command_relay &r, int rc)
{
    if (rc != 0) {
        journal_failed(r, rc);
        return false;
    }
    journal_ok(r);
    return true;
}

void refuse(command_relay &r, const char *imei, const command_request &req, const std::string &reason,
            int64_t now_ms)
{
    fprintf(stderr, "Command for %s refused: %s\n", imei, reason.c_str());
    int mid = 0;
    publish(r, device_topic(r, imei, "/command/ack"),
            ack_json(req.kind, req.id, r.settings->gateway_name, "refused", reason, req.text), false, mid, now_ms);
}

void publish_ack(command_relay &r, journal_command &c, int64_t now_ms)
{
    if (c.state != command_state::ack_due || c.ack_mid != 0)
        return;
    bool taken = c.result == "taken";
    int mid = 0;
    if (!publish(r, device_topic(r, c.imei, "/command/ack"),
                 ack_json(c.kind, c.id, r.settings->gateway_name, taken ? "taken" : "refused", taken ? "" : c.result,
                          c.text),
                 false, mid, now_ms))
        return;
    c.ack_mid = mid;
    r.ack_mids[mid] = c.seq;
}

void publish_presence(command_relay &r, const char *imei, device_presence &d, int64_t now_ms)
{
    int mid = 0;
    if (publish(r, device_topic(r, imei, "/presence"),
                presence_json(d.online, r.settings->gateway_name, d.since, d.peer), true, mid, now_ms))
        d.published = true;
}

// Asks the server's offset file whether the line written has been taken.
void check_taken(command_relay &r, journal_command &c, int64_t now_ms)
{
    if (c.state != command_state::appended)
        return;
    taken_state t = append_taken(c.imei, c.ino, c.end, c.offset_seq);
    if (t == taken_state::waiting)
        return;
    const char *result = t == taken_state::taken ? "taken" : "removed from the command file before it was read";
    if (step(r, journal_ack_due(c, r.journal, result)))
        publish_ack(r, c, now_ms);
}

// Writes a queued command to the command file, the journal's step first,
// so it is never written twice: after a crash in between, the file itself
// tells whether the line went in. A command in state writing has had its
// step recorded already. Returns false when it stays queued: the device's
// later commands wait behind it, so they reach the tracker in the order
// they came.
bool deliver(command_relay &r, journal_command &c, int64_t now)
{
    if (c.state != command_state::queued && c.state != command_state::writing)
        return true;
    append_place at;
    std::string err;
    append_result a = append_result::written;
    if (c.state == command_state::queued) {
        uint64_t offset_seq = 0;
        a = append_prepare(c.imei, now, at, offset_seq, err);
        if (a == append_result::written && !step(r, journal_writing(r.journal, c, at.ino, at.size_before, offset_seq)))
            return false;
    }
    if (a == append_result::written) {
        a = append_line(c.imei, c.text, now, at, err);
        if (a == append_result::written) {
            step(r, journal_appended(r.journal, c, at.ino, at.end));
            r.write_failing.erase(c.imei);
            return true;
        }
        step(r, journal_back_to_queue(r.journal, c));
    }
    if (a == append_result::failed && r.write_failing.insert(c.imei).second)
        fprintf(stderr, "Cannot write command file %s.command.txt: %s\n", c.imei, err.c_str());
    return false;
}

void deliver_device(command_relay &r, const char *imei, int64_t now)
{
    for (auto &[seq, c] : r.journal.commands)
        if ((c.state == command_state::queued || c.state == command_state::writing) && strcmp(c.imei, imei) == 0 &&
            !deliver(r, c, now))
            return;
}

// A look at the device's presence file; what changed is published, and a
// login here hands the device its queued commands.
void look_presence(command_relay &r, const char *imei, int64_t now_ms)
{
    presence_look l = presence_read(imei);
    device_presence &d = r.devices[imei];
    if (l.online) {
        if (d.online && d.since == l.since && d.peer == l.peer)
            return;
        d.online = true;
        d.since = l.since;
        d.peer = l.peer;
        d.published = false;
        publish_presence(r, imei, d, now_ms);
        deliver_device(r, imei, wall_now());
        return;
    }
    if (!d.online)
        return;
    d.online = false;
    d.since = wall_now();
    d.published = !presence_offline_wanted(d, r.settings->gateway_name);
    if (!d.published)
        publish_presence(r, imei, d, now_ms);
}

void handle_command(command_relay &r, const relay_inbox_message &m, int64_t now_ms)
{
    char imei[kImeiText];
    if (m.retained || !topic_imei(m.topic.c_str(), r.settings->topic_prefix, "/command", imei))
        return;  // a retained command would come again at every subscription
    command_request req;
    std::string reason;
    if (!command_parse(m.payload.data(), m.payload.size(), req, reason)) {
        refuse(r, imei, req, reason, now_ms);
        return;
    }
    size_t queued = 0;
    for (const auto &[seq, c] : r.journal.commands) {
        if (strcmp(c.imei, imei) != 0)
            continue;
        // An id seen before is the same command again (a resend of the
        // broker's, or of the publisher's): it is never taken twice.
        if (req.kind != id_kind::none && c.kind == req.kind && c.id == req.id)
            return;
        queued += c.state == command_state::queued;
    }
    if (queued >= kQueuedPerDeviceMax) {
        refuse(r, imei, req, "queue full", now_ms);
        return;
    }
    int64_t now = wall_now();
    journal_command c;
    memcpy(c.imei, imei, sizeof c.imei);
    c.received = now;
    c.expires = now + req.ttl;
    c.kind = req.kind;
    c.id = req.id;
    c.text = req.text;
    // Served here now, with nothing queued before it: taken and about to be
    // written in one synced step, then written at once.
    bool online = presence_read(imei).online;
    append_place at;
    if (online && queued == 0) {
        std::string err;
        uint64_t offset_seq = 0;
        if (append_prepare(imei, now, at, offset_seq, err) == append_result::written) {
            c.state = command_state::writing;
            c.ino = at.ino;
            c.size_before = at.size_before;
            c.offset_seq = offset_seq;
        }
    }
    if (!step(r, journal_add(r.journal, c)))
        return;
    if (online)
        deliver_device(r, imei, now);
}

void handle_ack(command_relay &r, const relay_inbox_message &m)
{
    char imei[kImeiText];
    ack_message a;
    if (!topic_imei(m.topic.c_str(), r.settings->topic_prefix, "/command/ack", imei) ||
        !ack_parse(m.payload.data(), m.payload.size(), a) || a.result != "taken" ||
        a.gateway == r.settings->gateway_name)
        return;
    // Another gateway's tracker took it: this gateway's copy, still queued,
    // is dropped. A command without id is matched by its text, oldest first.
    for (auto &[seq, c] : r.journal.commands) {
        if (c.state != command_state::queued || strcmp(c.imei, imei) != 0 || c.kind != a.kind)
            continue;
        if (a.kind != id_kind::none ? c.id != a.id : c.text != a.text)
            continue;
        step(r, journal_done(r.journal, c));
        return;
    }
}

void handle_presence(command_relay &r, const relay_inbox_message &m, int64_t now_ms)
{
    char imei[kImeiText];
    if (!topic_imei(m.topic.c_str(), r.settings->topic_prefix, "/presence", imei))
        return;
    device_presence &d = r.devices[imei];
    if (m.payload.empty()) {
        d.heard = false;
        return;
    }
    bool online = false, have_online = false;
    std::string gateway;
    int64_t since = 0;
    json_read_object(m.payload.data(), m.payload.size(), [&](const std::string &name, const json_value &v) {
        if (name == "online" && v.kind == json_kind::literal) {
            online = v.text == "true";
            have_online = true;
        } else if (name == "gateway" && v.kind == json_kind::string) {
            gateway = v.text;
        } else if (name == "since" && v.kind == json_kind::number && v.text.size() < 19) {
            since = strtoll(v.text.c_str(), nullptr, 10);
        }
        return true;
    });
    if (!have_online)
        return;
    d.heard = true;
    d.heard_online = online;
    d.heard_gateway = gateway;
    d.heard_since = since;
    if (gateway != r.settings->gateway_name)
        return;
    // What the broker keeps for this gateway must be what this gateway
    // knows: after a restart of the forwarder, a device that left meanwhile
    // is said offline, and one still here online.
    look_presence(r, imei, now_ms);
    if (online != d.online || (online && since != d.since)) {
        if (!d.online)
            d.since = wall_now();
        publish_presence(r, imei, d, now_ms);
    }
}

// Commands interrupted between their journal step and the write: the
// command file tells whether the line went in.
void recover_writes(command_relay &r)
{
    for (auto &[seq, c] : r.journal.commands) {
        if (c.state != command_state::writing)
            continue;
        append_place at;
        at.ino = c.ino;
        at.size_before = c.size_before;
        if (append_find(c.imei, c.text, at)) {
            step(r, at.end == 0 ? journal_ack_due(c, r.journal, "taken")
                                : journal_appended(r.journal, c, at.ino, at.end));
        } else {
            step(r, journal_back_to_queue(r.journal, c));
        }
    }
}

} // namespace

std::string relay_gateway_topic(const forward_settings &settings)
{
    return settings.topic_prefix + "/gateway/" + settings.gateway_name;
}

std::string relay_gateway_json(const forward_settings &settings, bool online, int64_t since)
{
    std::string out = online ? "{\"online\":true,\"gateway\":" : "{\"online\":false,\"gateway\":";
    json_append_string(out, settings.gateway_name.data(), settings.gateway_name.size());
    if (online) {
        char number[32];
        snprintf(number, sizeof number, ",\"since\":%" PRId64, since);
        out += number;
    }
    out += '}';
    return out;
}

bool relay_start(command_relay &r, const forward_settings &settings, mqtt_link &link, int64_t now_ms,
                 std::string &err)
{
    r.settings = &settings;
    r.link = &link;
    if (!journal_open(r.journal, wall_now(), err))
        return false;
    if (r.journal.write_err != 0)
        fprintf(stderr, "Cannot write %s: %s; commands are not taken from the broker\n", kJournalName,
                strerror(r.journal.write_err));
    recover_writes(r);
    DIR *dir = opendir(".");
    if (dir != nullptr) {
        char imei[kImeiText];
        while (dirent *e = readdir(dir))
            if (presence_file_name(e->d_name, imei))
                look_presence(r, imei, now_ms);
        closedir(dir);
    }
    r.next_tick_ms = now_ms;
    return true;
}

void relay_connected(command_relay &r, int64_t now_ms)
{
    const std::string &p = r.settings->topic_prefix;
    // Commands and acknowledgements at QoS 1: the broker keeps them in this
    // gateway's session while the forwarder is away. Presence at QoS 0: the
    // broker does not queue it for an absent session (where it would crowd
    // out commands), and its retained messages come again with each
    // subscription.
    // Without a journal no command can be kept: none is taken, and the
    // subscriptions an earlier run left in the session are ended.
    const std::pair<const char *, int> topics[] = {{"/+/command", 1}, {"/+/command/ack", 1}, {"/+/presence", 0}};
    for (const auto &[tail, qos] : topics) {
        bool ok = qos == 0 || r.journal.fd >= 0 ? mqtt_link_subscribe(*r.link, p + tail, qos)
                                                : mqtt_link_unsubscribe(*r.link, p + tail);
        if (!ok)
            return;
    }
    int mid = 0;
    publish(r, relay_gateway_topic(*r.settings), relay_gateway_json(*r.settings, true, wall_now()), true, mid, now_ms);
    for (auto &[imei, d] : r.devices)
        if (!d.published)
            publish_presence(r, imei.c_str(), d, now_ms);
    // Acknowledgements whose delivery the broker did not confirm go again.
    r.ack_mids.clear();
    for (auto &[seq, c] : r.journal.commands) {
        if (c.state == command_state::ack_due) {
            c.ack_mid = 0;
            publish_ack(r, c, now_ms);
        }
    }
}

void relay_handle_inbox(command_relay &r, int64_t now_ms)
{
    std::vector<relay_inbox_message> inbox;
    inbox.swap(r.inbox);
    const std::string &p = r.settings->topic_prefix;
    for (const relay_inbox_message &m : inbox) {
        if (m.topic.size() <= p.size() + 1 || m.topic.compare(0, p.size(), p) != 0)
            continue;
        if (m.topic.size() >= 12 && m.topic.compare(m.topic.size() - 12, 12, "/command/ack") == 0)
            handle_ack(r, m);
        else if (m.topic.size() >= 8 && m.topic.compare(m.topic.size() - 8, 8, "/command") == 0)
            handle_command(r, m, now_ms);
        else if (m.topic.size() >= 9 && m.topic.compare(m.topic.size() - 9, 9, "/presence") == 0)
            handle_presence(r, m, now_ms);
    }
}

bool relay_acked(command_relay &r, int mid)
{
    if (mid != 0 && mid == r.gateway_mid) {
        r.gateway_mid = 0;
        return true;
    }
    auto it = r.ack_mids.find(mid);
    if (it == r.ack_mids.end())
        return false;
    auto c = r.journal.commands.find(it->second);
    r.ack_mids.erase(it);
    if (c != r.journal.commands.end() && c->second.state == command_state::ack_due) {
        c->second.ack_mid = 0;
        step(r, journal_done(r.journal, c->second));
    }
    return true;
}

bool relay_file_event(command_relay &r, const char *name, int64_t now_ms)
{
    char imei[kImeiText];
    if (presence_file_name(name, imei)) {
        look_presence(r, imei, now_ms);
        // The end of a connection is told by the close of the file, which
        // comes a moment before the kernel drops the lock: look once more.
        r.rechecks.emplace_back(now_ms + kPresenceRecheckMs, imei);
        return true;
    }
    device_file_kind kind;
    char named[kImeiText];
    if (device_file_of(name, named, kind) &&
        (kind == device_file_kind::command_offset || kind == device_file_kind::command)) {
        r.check_now.insert(named);
        return true;
    }
    return false;
}

int64_t relay_next_ms(const command_relay &r)
{
    int64_t due = r.next_tick_ms;
    if (!r.check_now.empty())
        return 0;
    // Added in time order: the first is the soonest.
    if (!r.rechecks.empty() && r.rechecks.front().first < due)
        due = r.rechecks.front().first;
    return due;
}

void relay_tick(command_relay &r, int64_t now_ms)
{
    if (!r.check_now.empty()) {
        std::set<std::string> names;
        names.swap(r.check_now);
        for (auto &[seq, c] : r.journal.commands)
            if (c.state == command_state::appended && names.count(c.imei) != 0)
                check_taken(r, c, now_ms);
    }
    size_t due = 0;
    while (due < r.rechecks.size() && r.rechecks[due].first <= now_ms)
        due++;
    if (due > 0) {
        std::vector<std::pair<int64_t, std::string>> now_due(r.rechecks.begin(), r.rechecks.begin() + due);
        r.rechecks.erase(r.rechecks.begin(), r.rechecks.begin() + due);
        for (const auto &[when, imei] : now_due)
            look_presence(r, imei.c_str(), now_ms);
    }
    if (now_ms < r.next_tick_ms)
        return;
    r.next_tick_ms = now_ms + kRelayTickMs;
    int64_t now = wall_now();
    // Connections end without a word to the folder's watch when the close
    // event was missed: every device served here is looked at each second.
    for (auto &[imei, d] : r.devices) {
        if (d.online)
            look_presence(r, imei.c_str(), now_ms);
        if (!d.published)
            publish_presence(r, imei.c_str(), d, now_ms);
    }
    std::set<std::string> held_up;
    for (auto &[seq, c] : r.journal.commands) {
        switch (c.state) {
        case command_state::queued:
            if (c.expires <= now) {
                if (step(r, journal_ack_due(c, r.journal, "expired")))
                    publish_ack(r, c, now_ms);
            } else if (held_up.count(c.imei) == 0) {
                auto d = r.devices.find(c.imei);
                if (d != r.devices.end() && d->second.online && !deliver(r, c, now))
                    held_up.insert(c.imei);
            }
            break;
        case command_state::appended:
            check_taken(r, c, now_ms);
            break;
        case command_state::ack_due:
            publish_ack(r, c, now_ms);
            break;
        default:
            break;
        }
    }
    journal_tidy(r.journal, now);
}

void relay_stop(command_relay &r, int64_t now_ms)
{
    publish(r, relay_gateway_topic(*r.settings), relay_gateway_json(*r.settings, false, 0), true, r.gateway_mid,
            now_ms);
}
