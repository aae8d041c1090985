// SPDX-License-Identifier: Apache-2.0
// The connection to the MQTT broker: one libmosquitto client driven from the
// forwarder's own wait, attempts with backoff, and the lines that tell an
// operator what became of it.
#pragma once

#include "forward_settings.h"

#include <cstdint>
#include <string>

struct mosquitto;

constexpr int kKeepaliveSeconds = 60;
constexpr int64_t kBackoffFirstMs = 1000;
constexpr int64_t kBackoffMaxMs = 30000;

enum class link_state { down, connecting, up };

struct mqtt_link {
    mosquitto *mosq = nullptr;
    const forward_settings *settings = nullptr;
    link_state state = link_state::down;
    int64_t next_attempt_ms = 0;   // when down: the next attempt is due
    int64_t backoff_ms = kBackoffFirstMs;
    bool refused = false;          // the broker answered this attempt with a refusal
    bool disconnect_seen = false;  // libmosquitto has told of this attempt's end
    std::string reported;          // failure already reported in this outage
    std::string last_log_error;    // libmosquitto's last error text (TLS details)
    // Called with each message id the broker acknowledged.
    void (*on_ack)(void *ctx, int mid) = nullptr;
    // Called with each message received on a subscription (the broker has
    // been told of its receipt already: libmosquitto answers QoS 1 itself).
    void (*on_message)(void *ctx, const char *topic, const void *payload, int len, bool retained) = nullptr;
    void *ctx = nullptr;
    bool connected_now = false;    // set at each accepted connection; the forwarder clears it
};

// Makes the client and applies the settings (client id, in-flight window, user
// and password, TLS). Returns false with the reason in err.
bool mqtt_link_init(mqtt_link &link, const forward_settings &settings, std::string &err);
void mqtt_link_free(mqtt_link &link);

// Starts a connection attempt when the link is down and one is due.
void mqtt_link_tick(mqtt_link &link, int64_t now_ms);

// The socket to wait on (-1 when none) and the poll events wanted on it.
int mqtt_link_socket(const mqtt_link &link, short &events);

// Does the reading and writing that revents allows, then the keep-alive
// housekeeping. Acknowledgements arrive through on_ack from inside.
void mqtt_link_io(mqtt_link &link, short revents, int64_t now_ms);

// Publishes one message at QoS 1, retained by the broker when retain is set.
// Returns true with its message id in mid; false when it could not be handed
// over (the link is then treated as lost, and the line is read again later).
bool mqtt_link_publish(mqtt_link &link, const std::string &topic, const char *payload, size_t len, int &mid,
                       int64_t now_ms, bool retain = false);

// The message the broker publishes, retained, when this client goes away
// without a DISCONNECT. Set before the first attempt.
bool mqtt_link_will(mqtt_link &link, const std::string &topic, const std::string &payload);

// Subscribes to pattern at the QoS given. False when the request could not
// be sent (the link is then down and the next connection subscribes again).
bool mqtt_link_subscribe(mqtt_link &link, const std::string &pattern, int qos);
// Ends a subscription, also one an earlier run left in the lasting session.
bool mqtt_link_unsubscribe(mqtt_link &link, const std::string &pattern);

// Sends DISCONNECT when connected.
void mqtt_link_close(mqtt_link &link);
