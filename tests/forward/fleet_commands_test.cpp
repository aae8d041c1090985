// SPDX-License-Identifier: Apache-2.0
// Two gateways behind a real HAProxy, each with its tracker_server and its
// tracker_forward, and one real mosquitto: commands published to the broker
// reach a tracker once wherever it is, wait for it while it is offline,
// are not sent again when it comes back, survive a forwarder's SIGKILL, and
// the tracker's presence follows it from gateway to gateway.
#include "forward_support.h"
#include "haproxy_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>
#include <mosquitto.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace fwtest;
using tracker::Client;
using tracker::HaproxyOptions;
using tracker::HaproxyProcess;
using tracker::ServerOptions;
using tracker::ServerProcess;

namespace {

constexpr int kWaitMs = 30000;
constexpr char kImei[] = "0123456789ABCDE7";

// Publishes messages at QoS 1, in order, over one connection, and waits for
// the broker's acknowledgement of all of them.
void publish_all(int port, const std::vector<std::pair<std::string, std::string>> &messages)
{
    struct state {
        std::atomic<size_t> done{0};
    } st;
    mosquitto *m = mosquitto_new(nullptr, true, &st);
    ASSERT_NE(m, nullptr);
    mosquitto_publish_callback_set(m, [](mosquitto *, void *obj, int) { static_cast<state *>(obj)->done++; });
    ASSERT_EQ(mosquitto_connect(m, "127.0.0.1", port, 60), MOSQ_ERR_SUCCESS);
    ASSERT_EQ(mosquitto_loop_start(m), MOSQ_ERR_SUCCESS);
    for (const auto &[topic, payload] : messages)
        ASSERT_EQ(mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1,
                                    false),
                  MOSQ_ERR_SUCCESS);
    EXPECT_TRUE(wait_until([&] { return st.done.load() == messages.size(); }, kWaitMs));
    mosquitto_disconnect(m);
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);
}

void publish(int port, const std::string &topic, const std::string &payload) { publish_all(port, {{topic, payload}}); }

// One tracker: every byte the gateways sent it, over all its connections.
struct tracker_play {
    std::unique_ptr<Client> client;
    std::string got;

    void login(int port, const std::string &source, const char *imei = kImei)
    {
        client = std::make_unique<Client>(port, source.c_str());
        ASSERT_TRUE(client->connected());
        ASSERT_TRUE(client->send(tracker::login_packet(imei, 1)));
        tracker::Bytes reply = client->read_exactly(10, kWaitMs);
        ASSERT_EQ(reply, tracker::short_packet(0x01, "", 1)) << "login through " << source;
    }
    void read_more(int ms)
    {
        if (client)
            got += client->read_for(ms);
    }
    size_t count(const std::string &text) const
    {
        size_t n = 0;
        for (size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1))
            n++;
        return n;
    }
    bool wait_for(const std::string &text)
    {
        return wait_until(
            [&] {
                read_more(50);
                return count(text) > 0;
            },
            kWaitMs);
    }
    void leave()
    {
        read_more(50);
        client.reset();
    }
};

bool has(const std::vector<Message> &messages, const std::string &topic, const std::string &part)
{
    for (const Message &m : messages)
        if (m.topic == topic && m.payload.find(part) != std::string::npos)
            return true;
    return false;
}

// The device's presence messages as (online, gateway), repeats of one state
// folded: the moves as a consumer sees them.
std::vector<std::string> moves(const std::vector<Message> &messages)
{
    std::vector<std::string> out;
    for (const Message &m : messages) {
        if (m.topic != std::string("trackers/") + kImei + "/presence")
            continue;
        bool online = m.payload.find("\"online\":true") != std::string::npos;
        size_t g = m.payload.find("\"gateway\":\"");
        std::string gw = g == std::string::npos ? "?" : m.payload.substr(g + 11, 3);
        std::string move = std::string(online ? "online " : "offline ") + gw;
        if (out.empty() || out.back() != move)
            out.push_back(move);
    }
    return out;
}

} // namespace

TEST(FleetCommands, ReachTheTrackerOnceWhereverItIsAndFollowItAcrossGatewaysAndAForwardersKill)
{
    if (tracker::haproxy_path().empty())
        GTEST_SKIP() << "haproxy is not installed (Debian package haproxy; ./test installs it)";
    TempDir dir("fleet-commands");
    Broker broker(dir.path());
    broker.start();

    ServerOptions gateway = ServerOptions().with_env("TRACKER_PROXY_PROTOCOL", "1");
    ServerProcess gw1(gateway), gw2(gateway);
    HaproxyOptions options;
    options.backends = {gw1.port(), gw2.port()};
    HaproxyProcess haproxy(options);

    SubscriberOptions watch;
    watch.client_id = "fleet-watch";
    watch.reports_only = false;
    Subscriber fleet(broker.port(), "trackers/#", watch);
    ASSERT_TRUE(fleet.wait_subscribed());

    mkdir((dir / "gw1").c_str(), 0755);
    mkdir((dir / "gw2").c_str(), 0755);
    Forwarder fw1(gw1.dir(), dir / "gw1", broker.port(),
                  {{"FORWARD_GATEWAY_NAME", "gw1"}, {"FORWARD_MQTT_CLIENT_ID", "fleet-gw1"}});
    Forwarder fw2(gw2.dir(), dir / "gw2", broker.port(),
                  {{"FORWARD_GATEWAY_NAME", "gw2"}, {"FORWARD_MQTT_CLIENT_ID", "fleet-gw2"}});
    fw1.start();
    fw2.start();
    // The gateway's online message follows its subscriptions on the same
    // connection: once it is here, commands published reach that forwarder.
    for (const char *gw : {"gw1", "gw2"})
        ASSERT_TRUE(wait_until([&] { return has(fleet.messages(), std::string("trackers/gateway/") + gw, "\"online\":true"); },
                               kWaitMs))
            << gw;

    // The balancer spreads by source address: one address for each gateway.
    std::string via[2];
    for (int k = 2; k < 40 && (via[0].empty() || via[1].empty()); k++) {
        std::string source = "127.0.0." + std::to_string(k);
        Client probe(haproxy.port(), source.c_str());
        ASSERT_TRUE(probe.connected());
        std::string shown = "[" + source + "]";
        ASSERT_TRUE(wait_until(
            [&] {
                return gw1.stdout_text().find(shown) != std::string::npos ||
                       gw2.stdout_text().find(shown) != std::string::npos;
            },
            kWaitMs));
        int g = gw1.stdout_text().find(shown) != std::string::npos ? 0 : 1;
        if (via[g].empty())
            via[g] = source;
    }
    ASSERT_FALSE(via[0].empty() || via[1].empty()) << "no source address reached each gateway";

    const std::string command_topic = std::string("trackers/") + kImei + "/command";
    const std::string ack_topic = command_topic + "/ack";
    tracker_play t;

    // On gateway 1: the command is written to its command file and sent.
    t.login(haproxy.port(), via[0]);
    ASSERT_TRUE(wait_until([&] { return moves(fleet.messages()) == std::vector<std::string>{"online gw1"}; }, kWaitMs));
    publish(broker.port(), command_topic, R"({"id":"c1","text":"FIRST,1#"})");
    ASSERT_TRUE(t.wait_for("FIRST,1#"));
    EXPECT_TRUE(wait_until([&] { return has(fleet.messages(), ack_topic, R"({"id":"c1","gateway":"gw1","result":"taken")"); },
                           kWaitMs));
    t.leave();
    ASSERT_TRUE(wait_until([&] { return moves(fleet.messages()).size() == 2; }, kWaitMs));

    // Offline: both gateways keep it; it goes out at the login on gateway 2.
    publish(broker.port(), command_topic, "SECOND,2#\n");
    t.login(haproxy.port(), via[1]);
    ASSERT_TRUE(t.wait_for("SECOND,2#"));
    EXPECT_TRUE(wait_until([&] { return has(fleet.messages(), ack_topic, R"({"id":null,"gateway":"gw2","result":"taken")"); },
                           kWaitMs));
    t.leave();
    ASSERT_TRUE(wait_until([&] { return moves(fleet.messages()).size() == 4; }, kWaitMs));

    // Gateway 1's forwarder killed: its last will marks the gateway offline,
    // and a command published meanwhile waits in its session at the broker.
    fw1.process().signal(SIGKILL);
    fw1.process().wait_exit(kWaitMs);
    EXPECT_TRUE(wait_until([&] { return has(fleet.messages(), "trackers/gateway/gw1", "\"online\":false"); }, kWaitMs));
    publish(broker.port(), command_topic, R"({"id":"c3","text":"THIRD,3#","ttl":600})");
    t.login(haproxy.port(), via[0]);
    fw1.start();
    ASSERT_TRUE(t.wait_for("THIRD,3#")) << fw1.err();
    EXPECT_TRUE(wait_until([&] { return has(fleet.messages(), ack_topic, R"({"id":"c3","gateway":"gw1","result":"taken")"); },
                           kWaitMs));

    // Back on gateway 1 nothing earlier goes out again.
    t.read_more(2000);
    EXPECT_EQ(t.count("FIRST,1#"), 1u);
    EXPECT_EQ(t.count("SECOND,2#"), 1u);
    EXPECT_EQ(t.count("THIRD,3#"), 1u);
    EXPECT_TRUE(wait_until([&] { return moves(fleet.messages()).size() == 5; }, kWaitMs));
    EXPECT_EQ(moves(fleet.messages()),
              (std::vector<std::string>{"online gw1", "offline gw1", "online gw2", "offline gw2", "online gw1"}));
    EXPECT_EQ(fw1.err(), "");
    EXPECT_EQ(fw2.err(), "");
}

// One gateway, the tracker connected straight: its answers go out, and what
// a publisher sends that cannot make one command for one device is refused
// or ignored, never written.
TEST(FleetCommands, AnswersGoOutAndBadDuplicateExpiredOrTooManyCommandsAreNotWritten)
{
    TempDir dir("fleet-refusals");
    Broker broker(dir.path());
    broker.start();
    ServerProcess gw;
    SubscriberOptions watch;
    watch.client_id = "refusals-watch";
    watch.reports_only = false;
    Subscriber fleet(broker.port(), "trackers/#", watch);
    ASSERT_TRUE(fleet.wait_subscribed());
    Forwarder fw(gw.dir(), dir.path(), broker.port(), {{"FORWARD_GATEWAY_NAME", "gw1"}});
    fw.start();
    ASSERT_TRUE(wait_until([&] { return has(fleet.messages(), "trackers/gateway/gw1", "\"online\":true"); }, kWaitMs));

    tracker_play t;
    t.login(gw.port(), "127.0.0.1");
    ASSERT_TRUE(wait_until([&] { return moves(fleet.messages()) == std::vector<std::string>{"online gw1"}; }, kWaitMs));
    ASSERT_TRUE(t.client->send(tracker::command_response_packet("Battery:4.1V,\"OK\"", 2)));
    const std::string response = std::string("trackers/") + kImei + "/response";
    EXPECT_TRUE(wait_until([&] { return has(fleet.messages(), response, R"("text":"Battery:4.1V,\"OK\"")"); }, kWaitMs));

    const std::string topic = std::string("trackers/") + kImei + "/command";
    const std::string idle = "trackers/0123456789ABCDE8/command";  // a device that never logs in
    std::vector<std::pair<std::string, std::string>> batch = {
        {topic, R"({"id":"bad","text":"STATUS#\nRESET#"})"},
        {"trackers/0123456789abcde7/command", "LOWER,1#"},
        {"trackers/../0123456789ABCDE7/command", "PATH,1#"},
        {topic, R"({"id":"dup","text":"ONCE,1#"})"},
        {topic, R"({"id":"dup","text":"ONCE,1#"})"},
        {idle, R"({"id":"late","text":"LATE,1#","ttl":1})"},
    };
    for (int i = 0; i < 101; i++)
        batch.emplace_back("trackers/0123456789ABCDE9/command", R"({"id":"q)" + std::to_string(i) + R"(","text":"FILL#"})");
    publish_all(broker.port(), batch);

    const std::string ack = topic + "/ack";
    EXPECT_TRUE(wait_until(
        [&] { return has(fleet.messages(), ack, R"({"id":"bad","gateway":"gw1","result":"refused","reason":"not one line of printable ASCII")"); },
        kWaitMs));
    EXPECT_TRUE(wait_until(
        [&] { return has(fleet.messages(), idle + "/ack", R"({"id":"late","gateway":"gw1","result":"refused","reason":"expired")"); },
        kWaitMs));
    EXPECT_TRUE(wait_until(
        [&] { return has(fleet.messages(), "trackers/0123456789ABCDE9/command/ack", R"({"id":"q100","gateway":"gw1","result":"refused","reason":"queue full")"); },
        kWaitMs));
    ASSERT_TRUE(t.wait_for("ONCE,1#"));
    t.read_more(1000);
    EXPECT_EQ(t.count("ONCE,1#"), 1u);
    EXPECT_EQ(t.count("RESET#"), 0u);
    EXPECT_EQ(gw.read_file(std::string(kImei) + ".command.txt").find("RESET"), std::string::npos);
    for (const char *name : {"0123456789abcde7.command.txt", "0123456789ABCDE8.command.txt", "0123456789ABCDE9.command.txt"})
        EXPECT_FALSE(gw.file_exists(name)) << name;
    EXPECT_NE(fw.err().find("Command for 0123456789ABCDE7 refused: not one line of printable ASCII\n"), std::string::npos);
}
