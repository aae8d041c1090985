// SPDX-License-Identifier: Apache-2.0
// Commands through the broker: the delay from publishing a command on
// <prefix>/<IMEI>/command to the tracker receiving it, with trackers spread
// over two gateways behind HAProxy, each gateway with its tracker_server and
// its tracker_forward, and one mosquitto.
//
// N trackers log in through HAProxy (each from a loopback address of its
// own, so the balancer spreads them), then one command per tracker is
// published, at a steady rate, in a random order of trackers. A reader
// thread watches every connection and notes when each command's text
// arrives. It prints the median, the 99th percentile and the largest delay,
// and the commands lost or received twice.
//
//   fleet_command_bench [--trackers N] [--rate R] [--timeout S] [--keep-dir]

#include "forward_support.h"
#include "harness.h"
#include "haproxy_process.h"
#include "tracker_client.h"

#include <mosquitto.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

void usage()
{
    printf("usage: fleet_command_bench [--trackers N] [--rate R] [--timeout S] [--keep-dir]\n"
           "  --trackers N  simulated trackers, spread over two gateways (default 1000)\n"
           "  --rate R      commands published per second, one per tracker (default 100)\n"
           "  --timeout S   longest wait for the last command, seconds (default 60)\n");
}

// One logged-in tracker and the bytes read from it so far. Once the reader thread runs, only that
// thread touches got and scanned, so they need no lock.
struct tracker_conn {
    std::unique_ptr<tracker::Client> client;
    std::string imei;
    std::string got;
    // Offset just past the last complete command in got. The search starts here, so a command
    // already counted is not found again.
    size_t scanned = 0;
};

// One entry per tracker, at the tracker's number. The main thread writes published and the reader
// writes the other two, all under the lock in main. While times is 0, received means nothing.
struct timing {
    double published = 0;
    double received = 0;
    int times = 0;
};

// Picks the element at the nearest rank, without interpolating. With 1000 values and p = 0.99 the
// index is 0.99 * 999 + 0.5 = 989.51, cut to 989; with p = 1.0 it is 999, the largest. The vector
// is taken by value, so sorting leaves the caller's order alone.
double percentile(std::vector<double> v, double p)
{
    // Without this, size() - 1 would wrap around and the index would point outside the vector.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(at, v.size() - 1)];
}

} // namespace

int main(int argc, char **argv)
{
    bench::Flags flags(argc, argv);
    // A negative result means carry on; any other value is the exit status.
    if (int rc = bench::check_flags(flags, {"trackers", "rate", "timeout", "keep-dir"}, usage); rc >= 0)
        return rc;
    bench::install_stop_handlers();
    const int n = static_cast<int>(flags.get_long("trackers", 1000));
    const double rate = flags.get_double("rate", 100);
    const double timeout = flags.get_double("timeout", 60);
    // The upper bound also keeps the source addresses below valid: tracker 59999 gets
    // 127.0.240.250. The rate is a divisor later, so zero must not pass.
    if (n < 1 || n > 60000 || rate <= 0) {
        usage();
        return 2;
    }
    if (tracker::haproxy_path().empty()) {
        fprintf(stderr, "haproxy is not installed (apt-get install haproxy)\n");
        return 1;
    }
    bench::raise_nofile_limit(static_cast<uint64_t>(n) + 256);

    fwtest::TempDir dir("fleet-command-bench");
    fwtest::Broker broker(dir.path());
    broker.start();
    std::vector<std::unique_ptr<tracker::ServerProcess>> gateways;
    for (int g = 0; g < 2; g++) {
        gateways.push_back(bench::start_server(TRACKER_SERVER_PATH, {}, flags.has("keep-dir"),
                                               {{"TRACKER_PROXY_PROTOCOL", "1"}}));
        if (!gateways.back())
            return 1;
    }
    tracker::HaproxyOptions options;
    options.backends = {gateways[0]->port(), gateways[1]->port()};
    options.maxconn = n + 64;
    std::unique_ptr<tracker::HaproxyProcess> haproxy;
    // A balancer that fails to start reports it by an exception, which becomes exit status 1 here.
    try {
        haproxy = std::make_unique<tracker::HaproxyProcess>(options);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    std::vector<std::unique_ptr<fwtest::Forwarder>> forwarders;
    for (int g = 0; g < 2; g++) {
        // Each forwarder needs its own client id, because an MQTT broker drops the older
        // connection when a second client connects under the same id.
        std::string name = "gw" + std::to_string(g + 1);
        mkdir((dir / name).c_str(), 0755);
        forwarders.push_back(std::make_unique<fwtest::Forwarder>(
            gateways[g]->dir(), dir / name, broker.port(),
            fwtest::Env{{"FORWARD_GATEWAY_NAME", name}, {"FORWARD_MQTT_CLIENT_ID", "bench-" + name}}));
        forwarders.back()->start();
        if (!forwarders.back()->wait_out("Connected to MQTT broker")) {
            fprintf(stderr, "forwarder %s did not connect: %s\n", name.c_str(), forwarders.back()->err().c_str());
            return 1;
        }
    }
    bench::sleep_for(2.5);  // the balancer's first health checks

    printf("fleet_command_bench: %d trackers through HAProxy over 2 gateways (tracker_server + tracker_forward each),"
           " one mosquitto; one command per tracker at %.0f/s\n",
           n, rate);
    std::vector<tracker_conn> trackers(static_cast<size_t>(n));
    // The login packets below carry serial number 1 and so does this expected answer, so one copy
    // can be compared byte for byte with what each tracker receives.
    const std::string reply = tracker::short_packet(0x01, "", 1);
    double t0 = bench::now_seconds();
    // Logins run one at a time, each waiting up to 30 seconds for its answer. A single failure
    // ends the run, since the results assume that each tracker can receive its command.
    for (int i = 0; i < n && !bench::stop_requested(); i++) {
        tracker_conn &t = trackers[static_cast<size_t>(i)];
        t.imei = bench::numbered_imei("86", i);
        char source[32];
        snprintf(source, sizeof source, "127.0.%d.%d", i / 250 + 1, i % 250 + 1);
        t.client = std::make_unique<tracker::Client>(haproxy->port(), source);
        if (!t.client->connected() || !t.client->send(tracker::login_packet(t.imei, 1)) ||
            t.client->read_exactly(reply.size(), 30000) != reply) {
            fprintf(stderr, "tracker %d could not log in\n", i);
            return 1;
        }
    }
    // A tracker whose presence file is in the first gateway's directory is counted there; the
    // second gateway's figure is simply the remainder.
    size_t on_first = 0;
    for (const tracker_conn &t : trackers)
        on_first += gateways[0]->file_exists(t.imei + ".presence");
    printf("  logged in: %d in %.1f s; %zu on gateway 1, %zu on gateway 2\n", n, bench::now_seconds() - t0, on_first,
           static_cast<size_t>(n) - on_first);
    // Every forwarder has seen every login once the presence messages went out.
    bench::sleep_for(2);

    std::vector<timing> times(static_cast<size_t>(n));
    std::mutex lock;
    std::atomic<bool> done{false};
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < n; i++) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The event carries the tracker's index, not its descriptor, so the reader gets from an
        // event to its tracker_conn without a lookup.
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, trackers[static_cast<size_t>(i)].client->fd(), &ev);
    }
    std::thread reader([&] {
        epoll_event events[256];
        char buf[8192];
        while (!done) {
            // The 100 ms limit lets the loop notice done even when no connection has data. Events
            // are level-triggered, so bytes left after one recv of 8192 are reported again on the
            // next pass.
            int k = epoll_wait(ep, events, 256, 100);
            // Taken once, straight after waking, so that parsing earlier events in the batch does
            // not add to the delay of later ones.
            double now = bench::now_seconds();
            for (int e = 0; e < k; e++) {
                tracker_conn &t = trackers[events[e].data.u32];
                ssize_t got = recv(t.client->fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (got <= 0)
                    continue;
                t.got.append(buf, static_cast<size_t>(got));
                for (size_t at; (at = t.got.find("BENCH,", t.scanned)) != std::string::npos;) {
                    // A command may be split over two reads. After "BENCH,12" there is no '#', so
                    // the search stops with scanned unchanged, and when "3#" follows the number is
                    // read as 123, not 12.
                    size_t hash = t.got.find('#', at);
                    if (hash == std::string::npos)
                        break;
                    // Skips the six characters of "BENCH,"; atoi stops at the '#'.
                    int id = atoi(t.got.c_str() + at + 6);
                    t.scanned = hash + 1;
                    if (id < 0 || id >= n)
                        continue;
                    std::lock_guard<std::mutex> g(lock);
                    timing &tm = times[static_cast<size_t>(id)];
                    // Only the first arrival sets the time. Later copies raise the count, which is
                    // how repeats are found.
                    if (tm.times++ == 0)
                        tm.received = now;
                }
            }
        }
    });

    struct pub_state {
        std::atomic<int> acked{0};
    } ps;
    mosquitto *m = mosquitto_new("fleet-command-bench", true, &ps);
    mosquitto_publish_callback_set(m, [](mosquitto *, void *obj, int) { static_cast<pub_state *>(obj)->acked++; });
    // The loop runs the client's network traffic on a thread of its own, so the main thread can
    // keep to its publishing schedule.
    if (mosquitto_connect(m, "127.0.0.1", broker.port(), 60) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "cannot connect the publisher\n");
        return 1;
    }
    std::vector<int> order(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        order[static_cast<size_t>(i)] = i;
    // The fixed seed gives the same order on each run with the same number of trackers, which
    // keeps runs comparable.
    std::shuffle(order.begin(), order.end(), std::mt19937(27));
    double start = bench::now_seconds();
    for (int k = 0; k < n && !bench::stop_requested(); k++) {
        int i = order[static_cast<size_t>(k)];
        // Due times are counted from the start, not from the previous command, so one late send
        // does not shift the rest. At 100 per second, command 250 is due 2.5 s after the start; a
        // command already overdue goes out at once.
        double due = start + k / rate;
        double now = bench::now_seconds();
        if (due > now)
            bench::sleep_for(due - now);
        std::string topic = "trackers/" + trackers[static_cast<size_t>(i)].imei + "/command";
        // For tracker 7 the payload is {"id":"b7","text":"BENCH,7#"}. The reader looks for the
        // text part, so the two formats must change together.
        std::string payload = "{\"id\":\"b" + std::to_string(i) + "\",\"text\":\"BENCH," + std::to_string(i) + "#\"}";
        {
            // The time is stored before publishing because the command may reach its tracker
            // before mosquitto_publish returns.
            std::lock_guard<std::mutex> g(lock);
            times[static_cast<size_t>(i)].published = bench::now_seconds();
        }
        // Sent with QoS 1, which means at least once: a repeat is possible, and is counted below.
        // The message is not retained.
        mosquitto_publish(m, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, false);
    }
    // The timeout runs from the last publish, so a slow rate does not use it up.
    double deadline = bench::now_seconds() + timeout;
    auto received = [&] {
        std::lock_guard<std::mutex> g(lock);
        return std::count_if(times.begin(), times.end(), [](const timing &t) { return t.times > 0; });
    };
    while (received() < n && bench::now_seconds() < deadline && !bench::stop_requested())
        bench::sleep_for(0.1);
    bench::sleep_for(1);  // anything sent twice shows now
    // The reader leaves its loop only after this is set, so it must come before the join. After
    // the join, times can be read without the lock.
    done = true;
    reader.join();
    mosquitto_disconnect(m);
    // The network thread has to be gone before mosquitto_destroy frees the client it works on.
    mosquitto_loop_stop(m, true);
    mosquitto_destroy(m);

    std::vector<double> delays;
    int lost = 0, twice = 0;
    for (const timing &t : times) {
        if (t.times == 0)
            lost++;
        else
            delays.push_back((t.received - t.published) * 1000);
        // Counts commands, not extra copies: one received three times adds 1.
        twice += t.times > 1;
    }
    printf("  commands: %d published, %zu received, %d lost, %d received more than once\n", n, delays.size(), lost,
           twice);
    printf("  publish-to-tracker delay: median %.1f ms, 99th percentile %.1f ms, largest %.1f ms\n",
           percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0));
    // The delays are only reported; the exit status depends on lost and repeated commands alone.
    return lost == 0 && twice == 0 ? 0 : 1;
}
