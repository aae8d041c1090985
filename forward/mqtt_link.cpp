// SPDX-License-Identifier: Apache-2.0
// libmosquitto in the forwarder's loop: the client never runs a thread of its
// own, so its callbacks run inside mqtt_link_io on the forwarder's thread.
#include "mqtt_link.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>

namespace {

std::string error_text(const mqtt_link &link, int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return strerror(errno);
    if (rc == MOSQ_ERR_TLS && !link.last_log_error.empty())
        return link.last_log_error;
    return mosquitto_strerror(rc);
}

void go_down(mqtt_link &link, int64_t now_ms)
{
    link.state = link_state::down;
    link.next_attempt_ms = now_ms + link.backoff_ms;
    link.backoff_ms = link.backoff_ms * 2 > kBackoffMaxMs ? kBackoffMaxMs : link.backoff_ms * 2;
}

// One line per outage and reason: a broker that stays away for an hour gives
// one line, not one per attempt.
void report_failure(mqtt_link &link, const std::string &reason)
{
    if (link.reported == reason)
        return;
    link.reported = reason;
    fprintf(stderr, "Cannot connect to MQTT broker %s port %d: %s\n", link.settings->host.c_str(),
            link.settings->port, reason.c_str());
}

void on_connect(mosquitto *, void *obj, int rc)
{
    mqtt_link &link = *static_cast<mqtt_link *>(obj);
    if (rc == 0) {
        link.state = link_state::up;
        link.backoff_ms = kBackoffFirstMs;
        link.reported.clear();
        link.connected_now = true;
        printf("Connected to MQTT broker %s port %d\n", link.settings->host.c_str(), link.settings->port);
        return;
    }
    link.refused = true;
    std::string reason = mosquitto_connack_string(rc);
    if (link.reported != "refused: " + reason) {
        link.reported = "refused: " + reason;
        fprintf(stderr, "MQTT broker %s port %d refused the connection: %s\n", link.settings->host.c_str(),
                link.settings->port, reason.c_str());
    }
}

void on_disconnect(mosquitto *, void *obj, int rc)
{
    mqtt_link &link = *static_cast<mqtt_link *>(obj);
    link.disconnect_seen = true;
    if (link.state == link_state::up && rc != 0)
        fprintf(stderr, "Connection to MQTT broker %s port %d lost: %s\n", link.settings->host.c_str(),
                link.settings->port, error_text(link, rc).c_str());
    else if (link.state == link_state::connecting && !link.refused && rc != 0)
        report_failure(link, error_text(link, rc));
    // The state itself changes in check_closed, which knows the time.
}

void on_publish(mosquitto *, void *obj, int mid)
{
    mqtt_link &link = *static_cast<mqtt_link *>(obj);
    if (link.on_ack != nullptr)
        link.on_ack(link.ctx, mid);
}

void on_message(mosquitto *, void *obj, const mosquitto_message *msg)
{
    mqtt_link &link = *static_cast<mqtt_link *>(obj);
    if (link.on_message != nullptr && msg != nullptr && msg->topic != nullptr)
        link.on_message(link.ctx, msg->topic, msg->payload, msg->payloadlen, msg->retain);
}

void on_log(mosquitto *, void *obj, int level, const char *text)
{
    if (level == MOSQ_LOG_ERR && text != nullptr)
        static_cast<mqtt_link *>(obj)->last_log_error = text;
}

// After libmosquitto closed the socket (a read or write failed, the broker
// refused or went silent), the link goes down until the next attempt.
void check_closed(mqtt_link &link, int64_t now_ms)
{
    if (mosquitto_socket(link.mosq) >= 0 || link.state == link_state::down)
        return;
    if (link.state == link_state::connecting && !link.refused && !link.disconnect_seen)
        report_failure(link, "connection closed");
    go_down(link, now_ms);
}

} // namespace

bool mqtt_link_init(mqtt_link &link, const forward_settings &settings, std::string &err)
{
    link.settings = &settings;
    // A lasting session: the broker keeps the commands published to this
    // gateway's subscriptions while the forwarder is away, and hands them
    // over when it is back under the same client id.
    link.mosq = mosquitto_new(settings.client_id.c_str(), false, &link);
    if (link.mosq == nullptr) {
        err = std::string("Cannot create the MQTT client: ") + strerror(errno);
        return false;
    }
    mosquitto_connect_callback_set(link.mosq, on_connect);
    mosquitto_disconnect_callback_set(link.mosq, on_disconnect);
    mosquitto_publish_callback_set(link.mosq, on_publish);
    mosquitto_message_callback_set(link.mosq, on_message);
    mosquitto_log_callback_set(link.mosq, on_log);
    // libmosquitto's own window: the forwarder never has more in flight, so
    // nothing waits in the library's queue.
    int rc = mosquitto_int_option(link.mosq, MOSQ_OPT_SEND_MAXIMUM, settings.max_inflight);
    if (rc == MOSQ_ERR_SUCCESS && !settings.user.empty())
        rc = mosquitto_username_pw_set(link.mosq, settings.user.c_str(),
                                       settings.have_password ? settings.password.c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        err = std::string("Cannot set up the MQTT client: ") + mosquitto_strerror(rc);
        return false;
    }
    if (!settings.cafile.empty()) {
        rc = mosquitto_tls_set(link.mosq, settings.cafile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            err = "Cannot use FORWARD_MQTT_CAFILE " + settings.cafile + ": " + error_text(link, rc);
            return false;
        }
    }
    return true;
}

void mqtt_link_free(mqtt_link &link)
{
    if (link.mosq != nullptr)
        mosquitto_destroy(link.mosq);
    link.mosq = nullptr;
}

void mqtt_link_tick(mqtt_link &link, int64_t now_ms)
{
    if (link.state != link_state::down || now_ms < link.next_attempt_ms)
        return;
    link.refused = false;
    link.disconnect_seen = false;
    link.last_log_error.clear();
    // Asynchronous: the TCP connection and the CONNACK complete in
    // mqtt_link_io, so the wait goes on watching the device files meanwhile.
    // Messages in flight when the last connection ended stay with the
    // client and are sent again once the broker accepts this one.
    errno = 0;
    int rc = mosquitto_connect_async(link.mosq, link.settings->host.c_str(), link.settings->port,
                                     kKeepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        report_failure(link, error_text(link, rc));
        go_down(link, now_ms);
        return;
    }
    link.state = link_state::connecting;
}

int mqtt_link_socket(const mqtt_link &link, short &events)
{
    int fd = mosquitto_socket(link.mosq);
    events = POLLIN;
    if (fd >= 0 && mosquitto_want_write(link.mosq))
        events |= POLLOUT;
    return fd;
}

void mqtt_link_io(mqtt_link &link, short revents, int64_t now_ms)
{
    if (mosquitto_socket(link.mosq) >= 0 && (revents & (POLLIN | POLLHUP | POLLERR)) != 0)
        mosquitto_loop_read(link.mosq, 1);
    if (mosquitto_socket(link.mosq) >= 0 && (revents & POLLOUT) != 0)
        mosquitto_loop_write(link.mosq, 1);
    if (mosquitto_socket(link.mosq) >= 0)
        mosquitto_loop_misc(link.mosq);
    check_closed(link, now_ms);
}

bool mqtt_link_publish(mqtt_link &link, const std::string &topic, const char *payload, size_t len, int &mid,
                       int64_t now_ms, bool retain)
{
    mid = 0;
    int rc = mosquitto_publish(link.mosq, &mid, topic.c_str(), static_cast<int>(len), payload, 1, retain);
    if (rc == MOSQ_ERR_SUCCESS)
        return true;
    // The write failed under the message: the connection is gone. Whether or
    // not the client keeps the message for the next connection, the line is
    // read again from its file, so at worst it arrives twice.
    if (link.state == link_state::up)
        fprintf(stderr, "Connection to MQTT broker %s port %d lost: %s\n", link.settings->host.c_str(),
                link.settings->port, error_text(link, rc).c_str());
    // The next attempt replaces the connection; messages the client still
    // holds go out again on it.
    go_down(link, now_ms);
    return false;
}

bool mqtt_link_will(mqtt_link &link, const std::string &topic, const std::string &payload)
{
    return mosquitto_will_set(link.mosq, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true) ==
           MOSQ_ERR_SUCCESS;
}

bool mqtt_link_subscribe(mqtt_link &link, const std::string &pattern, int qos)
{
    int rc = mosquitto_subscribe(link.mosq, nullptr, pattern.c_str(), qos);
    return rc == MOSQ_ERR_SUCCESS;
}

bool mqtt_link_unsubscribe(mqtt_link &link, const std::string &pattern)
{
    return mosquitto_unsubscribe(link.mosq, nullptr, pattern.c_str()) == MOSQ_ERR_SUCCESS;
}

void mqtt_link_close(mqtt_link &link)
{
    if (link.state == link_state::up)
        mosquitto_disconnect(link.mosq);
    link.state = link_state::down;
}
