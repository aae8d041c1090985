// SPDX-License-Identifier: Apache-2.0
// tracker_forward against a real mosquitto broker on loopback: what arrives,
// in which order, and that nothing is lost when the broker goes away, when the
// forwarder is killed, and when files come, are replaced or cut shorter.
#include "forward_support.h"
#include "device_names.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using namespace fwtest;

namespace {

constexpr const char *kImei = "0123456789ABCDEF";
constexpr int kArriveMs = 60000;  // generous: the sanitizer build on a busy machine is slow
constexpr int kQuietMs = 700;     // time allowed for a wrong extra message to show

SubscriberOptions subscriber(const std::string &id, bool persistent, const std::string &cafile = "",
                             const std::string &user = "", const std::string &password = "")
{
    SubscriberOptions o;
    o.client_id = id;
    o.persistent = persistent;
    o.cafile = cafile;
    o.user = user;
    o.password = password;
    return o;
}

std::string gps_name(const std::string &imei) { return imei + ".gps.txt"; }
std::string event_name(const std::string &imei) { return imei + ".event.txt"; }

std::string device(int i)
{
    char imei[kImeiText];
    snprintf(imei, sizeof imei, "%016X", 0x10000 + i);
    return imei;
}

class ForwardTest : public ::testing::Test {
  protected:
    ForwardTest() : root_("forward-it"), broker_(root_ / "broker")
    {
        std::filesystem::create_directories(data());
        broker_.start();
    }

    std::string data() const { return root_ / "data"; }
    std::string path(const std::string &name) const { return data() + "/" + name; }
    std::string console() const { return root_.path(); }
    int port() const { return broker_.port(); }

    TempDir root_;
    Broker broker_;
};

TEST_F(ForwardTest, StoredAndAppendedLinesArriveOnceInOrderAsJson)
{
    // History: two location lines with a line that is no report between
    // them, a last line not yet ended, and an event.
    write_file(path(gps_name(kImei)), "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n"
                                      "garbage, not a report\n"
                                      "2024-05-06T07:08:10Z,0.000000,2386.093018,0,0,255,1\n"
                                      "2024-05-06T07:0");
    write_file(path(event_name(kImei)), "2020-02-29T23:59:59Z,44.444443,55.555557,7,tracker removed\n");
    Subscriber sub(port(), "trackers/#", subscriber("sub-order", false));
    ASSERT_TRUE(sub.wait_subscribed());
    Forwarder fw(data(), console(), port());
    fw.start();
    ASSERT_TRUE(sub.wait_count(3, kArriveMs)) << fw.err();

    // The unfinished line gets its end; more lines and an event follow.
    append_file(path(gps_name(kImei)), "8:11Z,44.444443,55.555557,60,197,21,77\n");
    std::string more;
    for (int i = 100; i < 150; i++)
        more += location_line(i);
    append_file(path(gps_name(kImei)), more);
    append_file(path(event_name(kImei)), "2024-05-06T07:09:00Z,1.500000,2.250000,0,speeding\n"
                                         "2024-05-06T07:09:01Z,1.500000,2.250000,255,unknown\n");
    ASSERT_TRUE(sub.wait_count(3 + 1 + 50 + 2, kArriveMs)) << fw.err();
    usleep(kQuietMs * 1000);

    std::vector<std::string> location, event;
    for (const Message &m : sub.messages()) {
        if (m.topic == std::string("trackers/") + kImei + "/location")
            location.push_back(m.payload);
        else if (m.topic == std::string("trackers/") + kImei + "/event")
            event.push_back(m.payload);
        else
            ADD_FAILURE() << "unexpected topic " << m.topic;
    }
    std::vector<std::string> want_location = {
        R"({"_type":"location","tid":"EF","lat":44.444443,"lon":55.555557,"tst":1714979289,)"
        R"("vel":60,"cog":332,"raw":[60,197,21,76],"line":"2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76"})",
        R"({"_type":"location","tid":"EF","lat":0.000000,"lon":2386.093018,"tst":1714979290,)"
        R"("vel":0,"raw":[0,0,255,1],"line":"2024-05-06T07:08:10Z,0.000000,2386.093018,0,0,255,1"})",
        R"({"_type":"location","tid":"EF","lat":44.444443,"lon":55.555557,"tst":1714979291,)"
        R"("vel":60,"cog":333,"raw":[60,197,21,77],"line":"2024-05-06T07:08:11Z,44.444443,55.555557,60,197,21,77"})",
    };
    ASSERT_EQ(location.size(), 3u + 50u);
    for (size_t i = 0; i < want_location.size(); i++)
        EXPECT_EQ(location[i], want_location[i]);
    for (int i = 100; i < 150; i++) {
        std::string line = location_line(i);
        line.pop_back();
        EXPECT_EQ(line_of(location[3 + (i - 100)]), line) << "message " << 3 + (i - 100) << " out of order";
    }
    std::vector<std::string> want_event = {
        R"({"_type":"location","tid":"EF","lat":44.444443,"lon":55.555557,"tst":1583020799,"event":"tracker removed",)"
        R"("vel":7,"raw":[7],"line":"2020-02-29T23:59:59Z,44.444443,55.555557,7,tracker removed"})",
        R"({"_type":"location","tid":"EF","lat":1.500000,"lon":2.250000,"tst":1714979340,"event":"speeding",)"
        R"("vel":0,"raw":[0],"line":"2024-05-06T07:09:00Z,1.500000,2.250000,0,speeding"})",
        R"({"_type":"location","tid":"EF","lat":1.500000,"lon":2.250000,"tst":1714979341,"event":"unknown",)"
        R"("vel":255,"raw":[255],"line":"2024-05-06T07:09:01Z,1.500000,2.250000,255,unknown"})",
    };
    EXPECT_EQ(event, want_event);

    std::string port_text = std::to_string(port());
    EXPECT_EQ(fw.out(), "Forwarding reports to MQTT broker 127.0.0.1 port " + port_text +
                            " as tracker_forward-test\nConnected to MQTT broker 127.0.0.1 port " + port_text + "\n");
    EXPECT_EQ(fw.err(), std::string("Skipped line at byte 54 of ") + kImei + ".gps.txt: not a location report\n");

    // A stop keeps every acknowledged line end.
    fw.process().signal(SIGTERM);
    EXPECT_EQ(fw.process().wait_exit(tracker::kEventWaitMs), 0);
    std::string state = read_file(path(".tracker_forward.state"));
    struct stat gps, ev;
    ASSERT_EQ(stat(path(gps_name(kImei)).c_str(), &gps), 0);
    ASSERT_EQ(stat(path(event_name(kImei)).c_str(), &ev), 0);
    EXPECT_NE(state.find(std::to_string(gps.st_ino) + " " + std::to_string(gps.st_size) + " " + gps_name(kImei) + "\n"),
              std::string::npos)
        << state;
    EXPECT_NE(state.find(std::to_string(ev.st_ino) + " " + std::to_string(ev.st_size) + " " + event_name(kImei) + "\n"),
              std::string::npos)
        << state;
}

TEST_F(ForwardTest, FilesCreatedReplacedOrCutShorterAreReadFromTheirStart)
{
    const std::string a = gps_name(device(1)), b = gps_name(device(2));
    write_file(path(a), location_line(0) + location_line(1) + location_line(2));
    Subscriber sub(port(), "trackers/#", subscriber("sub-files", false));
    ASSERT_TRUE(sub.wait_subscribed());
    Forwarder fw(data(), console(), port());
    fw.start();
    ASSERT_TRUE(sub.wait_count(3, kArriveMs)) << fw.err();

    // A device file made after the start.
    write_file(path(b), location_line(10) + location_line(11));
    ASSERT_TRUE(sub.wait_count(5, kArriveMs)) << fw.err();
    EXPECT_EQ(sub.messages()[3].topic, "trackers/" + device(2) + "/location");

    // Another file renamed over a: its lines, though some match a's old ones.
    write_file(root_ / "new", location_line(0) + location_line(20));
    ASSERT_EQ(rename((root_ / "new").c_str(), path(a).c_str()), 0);
    ASSERT_TRUE(fw.wait_out("Reading " + a + " from its start: replaced by another file\n")) << fw.out();
    ASSERT_TRUE(sub.wait_count(7, kArriveMs)) << fw.err();

    // b emptied and written again, shorter than before.
    ASSERT_EQ(truncate(path(b).c_str(), 0), 0);
    append_file(path(b), location_line(30));
    ASSERT_TRUE(fw.wait_out("Reading " + b + " from its start: cut shorter\n")) << fw.out();
    ASSERT_TRUE(sub.wait_count(8, kArriveMs)) << fw.err();

    // Replaced while the forwarder is stopped: read from its start after the
    // restart, while b goes on where it was.
    fw.process().stop();
    write_file(root_ / "new", location_line(40));
    ASSERT_EQ(rename((root_ / "new").c_str(), path(a).c_str()), 0);
    append_file(path(b), location_line(31));
    fw.start();
    ASSERT_TRUE(sub.wait_count(10, kArriveMs)) << fw.err();
    usleep(kQuietMs * 1000);

    std::vector<std::string> lines;
    for (const Message &m : sub.messages())
        lines.push_back(line_of(m.payload) + "\n");
    std::vector<std::string> want = {location_line(0),  location_line(1),  location_line(2),  location_line(10),
                                     location_line(11), location_line(0),  location_line(20), location_line(30),
                                     location_line(40), location_line(31)};
    // The last two come from two files, in either order.
    ASSERT_EQ(lines.size(), want.size()) << ::testing::PrintToString(lines) << fw.out();
    if (lines[8] == want[9])
        std::swap(lines[8], lines[9]);
    EXPECT_EQ(lines, want);
}

TEST_F(ForwardTest, BrokerStoppedForTenSecondsWhileReportsAreStoredLosesNothing)
{
    constexpr int kDevices = 10, kLines = 100;
    Subscriber sub(port(), "trackers/#", subscriber("sub-outage", true));
    ASSERT_TRUE(sub.wait_subscribed());
    Forwarder fw(data(), console(), port());
    fw.start();
    ASSERT_TRUE(fw.wait_out("Connected to MQTT broker")) << fw.err();

    broker_.stop();
    for (int n = 0; n < kLines; n++)
        for (int d = 0; d < kDevices; d++)
            append_file(path(gps_name(device(d))), location_line(n * kDevices + d));
    sleep(10);
    // The outage is told: on a busy machine the forwarder may not have tried
    // again yet.
    const std::string cannot_connect =
        "Cannot connect to MQTT broker 127.0.0.1 port " + std::to_string(port()) + ": Connection refused\n";
    ASSERT_TRUE(fw.wait_err(cannot_connect)) << fw.err();
    broker_.start();

    ASSERT_TRUE(sub.wait_count(kDevices * kLines, 60000))
        << "got " << sub.count() << "\n" << fw.err() << broker_.log();
    std::vector<Message> got = sub.messages();
    std::map<std::string, std::vector<std::string>> by_topic;
    for (const Message &m : got)
        by_topic[m.topic].push_back(line_of(m.payload) + "\n");
    size_t duplicates = got.size() - kDevices * kLines;
    for (int d = 0; d < kDevices; d++) {
        // Each device's lines in their order, once each apart from counted duplicates.
        std::vector<std::string> &lines = by_topic["trackers/" + device(d) + "/location"];
        std::vector<std::string> first_seen;
        std::set<std::string> seen;
        for (const std::string &l : lines)
            if (seen.insert(l).second)
                first_seen.push_back(l);
        ASSERT_EQ(first_seen.size(), static_cast<size_t>(kLines)) << device(d);
        for (int n = 0; n < kLines; n++)
            EXPECT_EQ(first_seen[n], location_line(n * kDevices + d));
    }
    RecordProperty("duplicates", static_cast<int>(duplicates));
    printf("duplicates after the outage: %zu\n", duplicates);

    // The outage is told once, however many attempts failed.
    std::string err = fw.err();
    std::string lost = "Connection to MQTT broker 127.0.0.1 port " + std::to_string(port()) + " lost: ";
    EXPECT_EQ(err.rfind(lost, 0), 0u) << err;
    size_t cannot = 0;
    for (size_t at = err.find("Cannot connect"); at != std::string::npos; at = err.find("Cannot connect", at + 1))
        cannot++;
    EXPECT_EQ(cannot, 1u) << err;
    EXPECT_NE(err.find(cannot_connect), std::string::npos) << err;
}

TEST_F(ForwardTest, KilledMidStreamAndRestartedMissesNothingCommitted)
{
    constexpr int kDevices = 20, kLines = 500;
    std::vector<std::string> names;
    for (int d = 0; d < kDevices; d++) {
        std::string content;
        for (int n = 0; n < kLines; n++)
            content += location_line(d * kLines + n);
        names.push_back(gps_name(device(d)));
        write_file(path(names.back()), content);
    }
    Subscriber sub(port(), "trackers/#", subscriber("sub-kill", true));
    ASSERT_TRUE(sub.wait_subscribed());
    Forwarder fw(data(), console(), port());
    fw.start();
    // Killed after a few thousand acknowledgements, so some are committed
    // and more are in flight or not yet committed.
    ASSERT_TRUE(sub.wait_count(3000, kArriveMs)) << fw.err();
    fw.process().signal(SIGKILL);
    ASSERT_EQ(fw.process().wait_exit(tracker::kEventWaitMs), 128 + SIGKILL);
    size_t before = sub.count();

    // What the state file holds now is what the forwarder may skip.
    std::map<std::string, uint64_t> committed;
    std::istringstream state(read_file(path(".tracker_forward.state")));
    std::string header;
    std::getline(state, header);
    uint64_t inode = 0, offset = 0;
    std::string name;
    while (state >> inode >> offset >> name)
        committed[name] = offset;

    // More lines while it is down.
    for (int d = 0; d < kDevices; d++)
        append_file(path(names[d]), location_line(100000 + d));
    fw.start();
    const size_t total = kDevices * (kLines + 1);
    auto distinct = [&] {
        std::set<std::string> lines;
        for (const Message &m : sub.messages())
            lines.insert(line_of(m.payload));
        return lines.size();
    };
    ASSERT_TRUE(sub.wait_count(total, 60000)) << fw.err();
    ASSERT_TRUE(wait_until([&] { return distinct() >= total; }, 30000)) << fw.err();
    usleep(kQuietMs * 1000);

    std::map<std::string, size_t> copies;
    for (const Message &m : sub.messages())
        copies[line_of(m.payload)]++;
    size_t sent_twice = 0;
    for (int d = 0; d < kDevices; d++) {
        uint64_t end = 0;
        for (int n = 0; n <= kLines; n++) {
            std::string line = n < kLines ? location_line(d * kLines + n) : location_line(100000 + d);
            end += line.size();
            line.pop_back();
            size_t c = copies[line];
            ASSERT_GE(c, 1u) << names[d] << " line " << n << " missing";
            // A line whose acknowledgement was committed is never sent again.
            if (end <= committed[names[d]]) {
                EXPECT_EQ(c, 1u) << names[d] << " line " << n << " sent again after its commit";
            }
            sent_twice += c - 1;
        }
    }
    printf("received before the kill: %zu; duplicates: %zu of %zu lines\n", before, sent_twice, total);
    RecordProperty("duplicates", static_cast<int>(sent_twice));
}

// A broker that wants TLS and a password: the forwarder checks the broker's
// certificate against FORWARD_MQTT_CAFILE and logs in with the password from
// the file; a wrong password is refused, and said so once.
class ForwardTlsTest : public ::testing::Test {
  protected:
    ForwardTlsTest() : root_("forward-tls")
    {
        std::filesystem::create_directories(root_ / "data");
        const std::string d = root_.path();
        std::string make = "cd " + d + " && printf 'subjectAltName=DNS:localhost\\n' > san.ext && "
                           "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                           "-subj /CN=forward-test-ca -keyout ca.key -out ca.crt && "
                           "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-subj /CN=localhost -keyout server.key -out server.csr && "
                           "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
                           "-extfile san.ext -out server.crt && "
                           "mosquitto_passwd -b -c passwd gateway 's3cret pass' && chmod 0600 passwd";
        if (system((make + " >setup.log 2>&1").c_str()) != 0)
            throw std::runtime_error("cannot make certificates: " + read_file(root_ / "setup.log"));
        broker_ = std::make_unique<Broker>(root_ / "broker",
                                           "cafile " + d + "/ca.crt\ncertfile " + d + "/server.crt\nkeyfile " + d +
                                               "/server.key\nallow_anonymous false\npassword_file " + d + "/passwd\n");
        broker_->start();
    }

    TempDir root_;
    std::unique_ptr<Broker> broker_;
};

TEST_F(ForwardTlsTest, ReportsGoOverTlsWithThePasswordFromItsFile)
{
    const std::string d = root_.path();
    write_file(root_ / "password", "s3cret pass\n");
    write_file(root_ / "wrong", "guess\r\nsecond line\n");
    write_file(root_ / ("data/" + gps_name(kImei)), location_line(0));
    Subscriber sub(broker_->port(), "trackers/#",
                   subscriber("sub-tls", false, d + "/ca.crt", "gateway", "s3cret pass"));
    ASSERT_TRUE(sub.wait_subscribed());

    std::string port = std::to_string(broker_->port());
    Env tls = {{"FORWARD_MQTT_HOST", "localhost"}, {"FORWARD_MQTT_CAFILE", d + "/ca.crt"}, {"FORWARD_MQTT_USER", "gateway"}};
    Env wrong = tls;
    wrong.push_back({"FORWARD_MQTT_PASSWORD_FILE", d + "/wrong"});
    TempDir console("forward-tls-console");
    Forwarder refused(root_ / "data", console.path(), broker_->port(), wrong);
    refused.start();
    std::string refusal =
        "MQTT broker localhost port " + port + " refused the connection: Connection Refused: not authorised.\n";
    ASSERT_TRUE(refused.wait_err(refusal)) << refused.err();
    // Its next attempts come after one and two seconds and say nothing new.
    usleep(3500 * 1000);
    EXPECT_EQ(refused.err(), refusal);
    refused.process().stop();
    EXPECT_EQ(sub.count(), 0u);

    Env right = tls;
    right.push_back({"FORWARD_MQTT_PASSWORD_FILE", d + "/password"});
    Forwarder fw(root_ / "data", d, broker_->port(), right);
    fw.start();
    ASSERT_TRUE(sub.wait_count(1, kArriveMs)) << fw.err();
    std::string line = location_line(0);
    line.pop_back();
    EXPECT_EQ(line_of(sub.messages()[0].payload), line);
    EXPECT_EQ(fw.err(), "");
}

TEST_F(ForwardTest, ASubscriberStartedAfterThreeDevicesReportedReceivesTheirLastPositionsAtOnce)
{
    // Device 1 sent a stored, older position after its newest one; device 3
    // also had an alarm, which is no position.
    const std::map<std::string, std::string> last = {
        {device(1), location_line(30)}, {device(2), location_line(21)}, {device(3), location_line(5)}};
    write_file(path(gps_name(device(1))), location_line(10) + location_line(30) + location_line(20));
    write_file(path(gps_name(device(2))), location_line(20) + location_line(21));
    write_file(path(gps_name(device(3))), location_line(5));
    write_file(path(event_name(device(3))), "2024-05-06T07:09:00Z,1.500000,2.250000,0,speeding\n");

    // On by default: the setting is left empty.
    Subscriber live(port(), "trackers/#", subscriber("sub-live", false));
    ASSERT_TRUE(live.wait_subscribed());
    Forwarder fw(data(), console(), port(), {{"FORWARD_RETAIN_LAST", ""}});
    fw.start();
    // Every line, and one last position per device.
    ASSERT_TRUE(live.wait_count(3 + 2 + 1 + 1 + 3, kArriveMs)) << fw.err();

    Subscriber late(port(), "trackers/+/last", subscriber("sub-late", false));
    ASSERT_TRUE(late.wait_count(3, kArriveMs));
    usleep(kQuietMs * 1000);
    std::map<std::string, std::string> got;
    for (const Message &m : late.messages()) {
        EXPECT_TRUE(m.retained) << m.topic;
        std::string line = line_of(m.payload) + "\n";
        EXPECT_TRUE(got.emplace(m.topic, line).second) << "twice: " << m.topic;
    }
    std::map<std::string, std::string> want;
    for (const auto &[imei, line] : last)
        want["trackers/" + imei + "/last"] = line;
    EXPECT_EQ(got, want);
    // Each is the very message its line went out as on the location topic.
    std::map<std::string, std::string> located;
    for (const Message &m : live.messages())
        if (m.topic.size() > 9 && m.topic.compare(m.topic.size() - 9, 9, "/location") == 0)
            located[line_of(m.payload)] = m.payload;
    for (const Message &m : late.messages())
        EXPECT_EQ(m.payload, located[line_of(m.payload)]) << m.topic;
    EXPECT_EQ(fw.err(), "");
}

TEST_F(ForwardTest, WithoutTheRetainedLastPositionOnlyLocationsAndEventsArePublished)
{
    write_file(path(gps_name(device(1))), location_line(1) + location_line(2));
    Subscriber sub(port(), "trackers/#", subscriber("sub-no-last", false));
    ASSERT_TRUE(sub.wait_subscribed());
    Forwarder fw(data(), console(), port(), {{"FORWARD_RETAIN_LAST", "0"}});
    fw.start();
    ASSERT_TRUE(sub.wait_count(2, kArriveMs)) << fw.err();
    usleep(kQuietMs * 1000);
    for (const Message &m : sub.messages())
        EXPECT_EQ(m.topic, "trackers/" + device(1) + "/location");
    Subscriber late(port(), "trackers/+/last", subscriber("sub-no-last-late", false));
    ASSERT_TRUE(late.wait_subscribed());
    usleep(kQuietMs * 1000);
    EXPECT_EQ(late.count(), 0u);
}

TEST_F(ForwardTest, HostileFilesAtDeviceNamesHoldNothingUpAndAStopEndsItAtOnce)
{
    // Anyone who may write the folder can put these under a device file's
    // name; none may hold up the other devices' lines or a stop.
    const std::string aside = path("aside");
    struct Case {
        const char *what;
        std::function<void(const std::string &name)> place;
    };
    const Case cases[] = {
        // Opened for reading without a writer, it would wait for ever.
        {"a FIFO",
         [&](const std::string &name) {
             ASSERT_EQ(mkfifo(aside.c_str(), 0644), 0);
             ASSERT_EQ(rename(aside.c_str(), name.c_str()), 0);
         }},
        // Never ends.
        {"a symlink to /dev/zero",
         [&](const std::string &name) {
             ASSERT_EQ(symlink("/dev/zero", aside.c_str()), 0);
             ASSERT_EQ(rename(aside.c_str(), name.c_str()), 0);
         }},
        {"a file of NUL bytes",
         [&](const std::string &name) {
             write_file(aside, std::string(100000, '\0'));
             ASSERT_EQ(rename(aside.c_str(), name.c_str()), 0);
         }},
        {"a directory",
         [&](const std::string &name) {
             ASSERT_EQ(unlink(name.c_str()), 0);
             ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
         }},
    };
    const std::string good = gps_name(device(99));
    Subscriber sub(port(), "trackers/#", subscriber("sub-hostile", true));
    ASSERT_TRUE(sub.wait_subscribed());
    // With the broker away, the files found at the start wait unopened; each
    // is then replaced, and opened by name once the broker is back.
    broker_.stop();
    write_file(path(good), location_line(0));
    for (size_t i = 0; i < std::size(cases); i++)
        write_file(path(gps_name(device(static_cast<int>(i)))), location_line(100 + static_cast<int64_t>(i)));
    Forwarder fw(data(), console(), port());
    fw.start();
    ASSERT_TRUE(fw.wait_out("Forwarding reports to MQTT broker")) << fw.err();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        cases[i].place(path(gps_name(device(static_cast<int>(i)))));
    }
    broker_.start();
    ASSERT_TRUE(sub.wait_count(1, kArriveMs)) << fw.err();
    append_file(path(good), location_line(1));
    ASSERT_TRUE(sub.wait_count(2, kArriveMs)) << fw.err();
    EXPECT_TRUE(fw.wait_err("Cannot open " + gps_name(device(0)) + ": not a regular file\n")) << fw.err();
    fw.process().signal(SIGTERM);
    EXPECT_EQ(fw.process().wait_exit(10000), 0);

    // Started with all of them in place.
    fw.start();
    append_file(path(good), location_line(2));
    ASSERT_TRUE(sub.wait_count(3, kArriveMs)) << fw.err();
    fw.process().signal(SIGTERM);
    EXPECT_EQ(fw.process().wait_exit(10000), 0);
    usleep(kQuietMs * 1000);
    std::vector<std::string> lines;
    for (const Message &m : sub.messages())
        lines.push_back(line_of(m.payload) + "\n");
    EXPECT_EQ(lines, (std::vector<std::string>{location_line(0), location_line(1), location_line(2)}));
}

TEST_F(ForwardTest, ASecondForwarderInTheSameFolderRefusesToStart)
{
    write_file(path(gps_name(kImei)), location_line(0));
    Subscriber sub(port(), "trackers/#", subscriber("sub-second", false));
    ASSERT_TRUE(sub.wait_subscribed());
    Forwarder first(data(), console(), port());
    first.start();
    ASSERT_TRUE(sub.wait_count(1, kArriveMs)) << first.err();

    TempDir other_console("forward-second");
    Forwarder second(data(), other_console.path(), port());
    second.start();
    EXPECT_EQ(second.process().wait_exit(10000), 1);
    EXPECT_EQ(second.err(), "Another tracker_forward runs in this folder\n");
    EXPECT_EQ(second.out(), "");

    append_file(path(gps_name(kImei)), location_line(1));
    ASSERT_TRUE(sub.wait_count(2, kArriveMs)) << first.err();
    usleep(kQuietMs * 1000);
    EXPECT_EQ(sub.count(), 2u) << "lines published twice";
}

TEST_F(ForwardTest, SettingsThatCannotWorkStopItWithOneLine)
{
    struct Case {
        Env env;
        std::string state;  // content of the state file, when one is placed
        std::string err;
    } cases[] = {
        // Not a port number.
        {{{"FORWARD_MQTT_PORT", "18x3"}}, "", "FORWARD_MQTT_PORT must be a port number from 1 to 65535, not \"18x3\"\n"},
        // A window of 0 would never send anything.
        {{{"FORWARD_MAX_INFLIGHT", "0"}}, "", "FORWARD_MAX_INFLIGHT must be a number from 1 to 65535, not \"0\"\n"},
        {{{"FORWARD_RETAIN_LAST", "yes"}}, "", "FORWARD_RETAIN_LAST must be 0 or 1, not \"yes\"\n"},
        // A wildcard cannot be published to.
        {{{"FORWARD_TOPIC_PREFIX", "fleet/+"}},
         "",
         "FORWARD_TOPIC_PREFIX must be a topic of at most 200 characters without '+', '#' or control characters\n"},
        // A password needs a user name in MQTT 3.1.1.
        {{{"FORWARD_MQTT_PASSWORD_FILE", "/dev/null"}}, "", "FORWARD_MQTT_PASSWORD_FILE is set but FORWARD_MQTT_USER is not\n"},
        {{{"FORWARD_MQTT_USER", "u"}, {"FORWARD_MQTT_PASSWORD_FILE", "/nonexistent/pw"}},
         "",
         "Cannot read FORWARD_MQTT_PASSWORD_FILE /nonexistent/pw: No such file or directory\n"},
        {{{"FORWARD_MQTT_CAFILE", "/nonexistent/ca.crt"}}, "", "Cannot read FORWARD_MQTT_CAFILE /nonexistent/ca.crt: No such file or directory\n"},
        // A state file damaged by hand: sending all history again is not
        // decided behind the operator's back.
        {{}, "tracker_forward state 1\n12 x 0123456789ABCDEF.gps.txt\n",
         "Cannot read .tracker_forward.state: line 2 is not what this program writes\n"},
    };
    for (const Case &c : cases) {
        TempDir dir("forward-cli");
        if (!c.state.empty())
            write_file(dir / ".tracker_forward.state", c.state);
        Forwarder fw(dir.path(), dir.path(), port(), c.env);
        fw.start();
        EXPECT_EQ(fw.process().wait_exit(tracker::kEventWaitMs), 1) << c.err;
        EXPECT_EQ(fw.err(), c.err);
        EXPECT_EQ(fw.out(), "");
    }
}

} // namespace

// Lines stored while the broker is away, then the file rotated (renamed, a
// new file at the name): every line is published once, the renamed file's
// before the new file's. A small window makes the renamed file take several
// turns. The file is either never opened before the rename (the forwarder
// started while the broker was away) or open from earlier reads.
TEST_F(ForwardTest, EveryReportIsPublishedAcrossARotationInOrder)
{
    for (bool read_before : {false, true}) {
        SCOPED_TRACE(read_before ? "file open before the rotation" : "file never opened before the rotation");
        const std::string imei = device(read_before ? 2 : 1);
        const std::string name = gps_name(imei);
        const std::string topic = "trackers/" + imei + "/location";
        constexpr int kEach = 150;
        Subscriber sub(port(), topic, subscriber(std::string("sub-rotate-") + (read_before ? "b" : "a"), true));
        ASSERT_TRUE(sub.wait_subscribed());
        Forwarder fw(data(), console(), port(), {{"FORWARD_MAX_INFLIGHT", "5"}});
        std::string old_lines, new_lines;
        for (int i = 1; i < kEach; i++)
            old_lines += location_line(i);
        for (int i = kEach; i < 2 * kEach; i++)
            new_lines += location_line(i);
        write_file(path(name), location_line(0));
        if (read_before) {
            fw.start();
            ASSERT_TRUE(sub.wait_count(1, kArriveMs)) << fw.err();
            broker_.stop();
        } else {
            broker_.stop();
            fw.start();
            ASSERT_TRUE(fw.wait_out("Forwarding reports to MQTT broker")) << fw.err();
        }
        append_file(path(name), old_lines);
        ASSERT_EQ(rename(path(name).c_str(), path(name + "-20260101-1767225600").c_str()), 0);
        write_file(path(name), new_lines);
        broker_.start();

        ASSERT_TRUE(sub.wait_count(2 * kEach, 60000)) << "got " << sub.count() << "\n" << fw.err();
        std::vector<std::string> first_seen;
        std::set<std::string> seen;
        for (const Message &m : sub.messages()) {
            std::string l = line_of(m.payload) + "\n";
            if (seen.insert(l).second)
                first_seen.push_back(l);
        }
        ASSERT_EQ(first_seen.size(), static_cast<size_t>(2 * kEach));
        for (int i = 0; i < 2 * kEach; i++)
            EXPECT_EQ(first_seen[static_cast<size_t>(i)], location_line(i)) << "message " << i;
        fw.process().stop();
    }
}

// A connection of the server learns of a rename a moment after it, so it may
// append a line to the renamed file after the forwarder has read that file to
// its end; it makes the new file at the name only after that line. The
// renamed file is read again when the new one appears, its late line
// published before the new file's.
TEST_F(ForwardTest, ALineAppendedToARenamedFileBeforeTheNewFileAppearsIsPublishedInOrder)
{
    const std::string imei = device(3), name = gps_name(imei), rotated = name + "-20260101-1767225600";
    Subscriber sub(port(), "trackers/+/location", subscriber("sub-late-line", true));
    ASSERT_TRUE(sub.wait_subscribed());
    write_file(path(name), location_line(0));
    Forwarder fw(data(), console(), port());
    fw.start();
    ASSERT_TRUE(sub.wait_count(1, kArriveMs)) << fw.err();
    ASSERT_EQ(rename(path(name).c_str(), path(rotated).c_str()), 0);
    // The forwarder takes its events and reads its files in turn: once
    // another device's line made after the rename is out, the renamed file
    // has been read to its end.
    write_file(path(gps_name(device(4))), location_line(100));
    ASSERT_TRUE(sub.wait_count(2, kArriveMs)) << fw.err();
    append_file(path(rotated), location_line(1));
    write_file(path(name), location_line(2));
    ASSERT_TRUE(sub.wait_count(4, kArriveMs)) << "got " << sub.count() << "\n" << fw.err();
    std::vector<std::string> lines;
    for (const Message &m : sub.messages())
        if (m.topic == "trackers/" + imei + "/location")
            lines.push_back(line_of(m.payload) + "\n");
    EXPECT_EQ(lines, (std::vector<std::string>{location_line(0), location_line(1), location_line(2)}));
}
