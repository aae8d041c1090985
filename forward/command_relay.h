// SPDX-License-Identifier: Apache-2.0
// The broker's side of the fleet for one gateway: presence out, commands in
// (into the command file when the tracker is served here, else into the
// durable queue until it logs in here or its time passes), and the
// acknowledgements that tell every gateway a command was taken.
#pragma once

#include "command_journal.h"
#include "forward_settings.h"
#include "mqtt_link.h"
#include "presence_watch.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

constexpr size_t kQueuedPerDeviceMax = 100;
constexpr int64_t kRelayTickMs = 1000;
constexpr int64_t kPresenceRecheckMs = 100;

struct relay_inbox_message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

struct command_relay {
    const forward_settings *settings = nullptr;
    mqtt_link *link = nullptr;
    command_journal journal;
    presence_table devices;
    std::vector<relay_inbox_message> inbox;       // received inside the client's callback, handled after it
    std::unordered_map<int, uint64_t> ack_mids;   // acknowledgement in flight -> command
    std::set<std::string> check_now;              // devices whose offset or command file changed
    std::vector<std::pair<int64_t, std::string>> rechecks;  // presence files to look at again, by when
    std::set<std::string> write_failing;          // devices whose command file could not be written: said once
    int gateway_mid = 0;                          // the gateway's offline message at a stop, in flight
    bool journal_failing = false;
    int64_t next_tick_ms = 0;
};

// Opens the journal and looks at every presence file of the folder. False
// with the reason in err when the journal cannot be read.
bool relay_start(command_relay &r, const forward_settings &settings, mqtt_link &link, int64_t now_ms,
                 std::string &err);

// The gateway's last will: set before the first connection attempt.
std::string relay_gateway_topic(const forward_settings &settings);
std::string relay_gateway_json(const forward_settings &settings, bool online, int64_t since);

// A connection was just accepted: subscriptions, the gateway's online
// message, presence and acknowledgements that wait.
void relay_connected(command_relay &r, int64_t now_ms);

// Handles what came in during the last io.
void relay_handle_inbox(command_relay &r, int64_t now_ms);

// A message id the broker acknowledged: true when it was one of the relay's.
bool relay_acked(command_relay &r, int mid);

// An event of the folder's watch: true when the file is one of the relay's
// (a presence file, a command file or its offset file).
bool relay_file_event(command_relay &r, const char *name, int64_t now_ms);

// Looks again at presence, offsets, queued commands and their time, when due.
void relay_tick(command_relay &r, int64_t now_ms);
int64_t relay_next_ms(const command_relay &r);

// At a stop: the gateway's offline message (its id kept in gateway_mid).
void relay_stop(command_relay &r, int64_t now_ms);
