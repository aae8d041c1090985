// SPDX-License-Identifier: Apache-2.0
// Forwarding benchmark: devices x lines stored location lines, published by
// tracker_forward to a local mosquitto. Prints messages acknowledged per second
// and the forwarder's CPU per message.
#include "forward_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

using namespace fwtest;

namespace {

constexpr double kGoalPerSecond = 20000;
constexpr int kTimeoutMs = 300000;

// The monotonic clock is used so that setting the system time during a run cannot distort the
// intervals.
double now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// What schedstat says of a process: seconds run on a CPU, and seconds spent
// runnable but waiting for one (a busy machine shows here).
struct sched_times {
    double run = 0;
    double wait = 0;
};

// The first two numbers in schedstat are nanoseconds, turned into seconds here: "1500000000
// 250000000 42" gives run 1.5 and wait 0.25. The second parse starts where the first one stopped.
sched_times sched(pid_t pid)
{
    std::string s = read_file("/proc/" + std::to_string(pid) + "/schedstat");
    char *end = nullptr;
    sched_times t;
    t.run = static_cast<double>(strtoull(s.c_str(), &end, 10)) / 1e9;
    t.wait = static_cast<double>(strtoull(end, nullptr, 10)) / 1e9;
    return t;
}

// Offsets the state file holds, by file name.
std::map<std::string, uint64_t> committed(const std::string &path)
{
    // The header line is dropped, then each record is read as inode, offset and name, and the
    // inode is ignored. Reading stops at the first record that does not parse, so an empty text
    // gives an empty map.
    std::map<std::string, uint64_t> out;
    std::istringstream in(read_file(path));
    std::string header, name;
    uint64_t inode = 0, offset = 0;
    std::getline(in, header);
    while (in >> inode >> offset >> name)
        out[name] = offset;
    return out;
}

// The loop ends one short of the last argument so that a value always follows the name. A name
// given last, with no value, yields the fallback.
long flag(int argc, char **argv, const char *name, long fallback)
{
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return strtol(argv[i + 1], nullptr, 10);
    return fallback;
}

bool has(int argc, char **argv, const char *name)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const int devices = static_cast<int>(flag(argc, argv, "--devices", 100));
    const int lines = static_cast<int>(flag(argc, argv, "--lines", 1000));
    // With 0 the variable is not passed on, and the forwarder keeps its own setting.
    const long inflight = flag(argc, argv, "--inflight", 0);
    const bool subscribe = !has(argc, argv, "--no-subscriber");
    // Each device's latest position also published, retained.
    const bool retain_last = has(argc, argv, "--retain-last");
    // Both factors are widened before multiplying, so that a large product does not overflow int.
    const size_t total = static_cast<size_t>(devices) * static_cast<size_t>(lines);
    signal(SIGPIPE, SIG_IGN);

    TempDir root("forward-bench");
    std::string data = root / "data";
    mkdir(data.c_str(), 0755);
    // The expected final state, with the same keys and values as committed() returns, so that the
    // two maps can be compared whole.
    std::map<std::string, uint64_t> sizes;
    for (int d = 0; d < devices; d++) {
        char name[32];
        // Sixteen hex digits: device 0 becomes 0000000000010000.gps.txt and device 255 becomes
        // 00000000000100FF.gps.txt.
        snprintf(name, sizeof name, "%016X.gps.txt", 0x10000 + d);
        std::string content;
        // Line numbers run on across devices: with 1000 lines each, device 2 holds 2000 to 2999.
        // No number repeats, which the count of distinct lines at the end relies on.
        for (int n = 0; n < lines; n++)
            content += location_line(static_cast<int64_t>(d) * lines + n);
        write_file(data + "/" + name, content);
        sizes[name] = content.size();
    }

    Broker broker(root / "broker");
    broker.start();
    std::unique_ptr<Subscriber> sub;
    if (subscribe) {
        SubscriberOptions o;
        o.client_id = "forward-bench";
        o.persistent = false;
        sub = std::make_unique<Subscriber>(broker.port(), "trackers/#", o);
        // The subscription must stand before the forwarder starts, or the first messages would be
        // missed.
        if (!sub->wait_subscribed()) {
            fprintf(stderr, "the subscriber got no subscription\n");
            return 1;
        }
    }
    Env env;
    if (inflight > 0)
        env.push_back({"FORWARD_MAX_INFLIGHT", std::to_string(inflight)});
    env.push_back({"FORWARD_RETAIN_LAST", retain_last ? "1" : "0"});
    Forwarder fw(data, root.path(), broker.port(), env);

    printf("%d devices x %d lines = %zu stored lines, forwarded to mosquitto on 127.0.0.1 port %d%s%s\n", devices,
           lines, total, broker.port(), subscribe ? ", with a subscriber" : "",
           retain_last ? ", with the retained last positions" : "");
    // The broker has already used some CPU by now, so this reading is subtracted later. The
    // forwarder is not yet running, and its totals are used as they are.
    sched_times broker0 = sched(broker.pid());
    // Taken before the start, so the forwarder's startup counts as part of the measured time.
    double t0 = now_seconds();
    fw.start();
    pid_t pid = fw.process().pid();
    const std::string state = data + "/.tracker_forward.state";

    // All acknowledged: every offset in the state file at its file's end. The
    // forwarder commits at every 1,000th acknowledgement, so with a multiple
    // of 1,000 lines the last commit follows the last acknowledgement at once.
    double t_acked = 0;
    sched_times fw_used, broker_used;
    bool done = wait_until(
        [&] {
            std::map<std::string, uint64_t> c = committed(state);
            if (c != sizes)
                return false;
            // Time and CPU are read inside the check, as soon as the offsets match, so that the
            // wait for the subscriber below is not included. Both processes must still be running,
            // as their /proc entries go when they end.
            t_acked = now_seconds();
            fw_used = sched(pid);
            sched_times b = sched(broker.pid());
            broker_used = {b.run - broker0.run, b.wait - broker0.wait};
            return true;
        },
        kTimeoutMs);
    if (!done) {
        fprintf(stderr, "FAIL: not everything was acknowledged within %d s\n%s", kTimeoutMs / 1000, fw.err().c_str());
        return 1;
    }
    double elapsed = t_acked - t0;

    size_t received = 0, distinct = 0, last = 0;
    if (sub) {
        sub->wait_count(total, 30000);
        std::vector<Message> got = sub->messages();
        std::set<std::string> seen;
        for (const Message &m : got) {
            // A set, because a line delivered twice, or published again as a last position, must
            // count once.
            seen.insert(line_of(m.payload));
            // The length test keeps size() - 5 from wrapping around on a short topic.
            last += m.topic.size() >= 5 && m.topic.compare(m.topic.size() - 5, 5, "/last") == 0;
        }
        received = got.size();
        distinct = seen.size();
    }
    fw.process().stop();

    double per_second = static_cast<double>(total) / elapsed;
    printf("acknowledged:        %zu messages in %.3f s = %.0f messages/s (goal %.0f)\n", total, elapsed, per_second,
           kGoalPerSecond);
    printf("forwarder CPU:       %.3f s = %.2f us per message (%.0f%% of one core); waited %.3f s for a CPU\n",
           fw_used.run, fw_used.run / static_cast<double>(total) * 1e6, fw_used.run / elapsed * 100, fw_used.wait);
    printf("broker CPU:          %.3f s = %.2f us per message; waited %.3f s for a CPU\n", broker_used.run,
           broker_used.run / static_cast<double>(total) * 1e6, broker_used.wait);
    // Forwarder and broker work in a pipeline, so with a core each the
    // busier of the two sets the pace.
    double busier = fw_used.run > broker_used.run ? fw_used.run : broker_used.run;
    printf("with a core each:    %.0f messages/s (the messages over the busier one's CPU time)\n",
           static_cast<double>(total) / busier);
    if (sub)
        printf("subscriber received: %zu messages, %zu distinct lines of %zu, %zu of them last positions\n", received,
               distinct, total, last);
    // Read after the forwarder was stopped, so that what it printed while ending is included.
    std::string err = fw.err();
    if (!err.empty())
        printf("forwarder stderr:\n%s", err.c_str());
    // Three conditions hold together: the goal rate is reached, each stored line arrived if there
    // is a subscriber, and the forwarder printed nothing on stderr. A single warning there is
    // enough to fail the run.
    bool pass = per_second >= kGoalPerSecond && (!sub || distinct == total) && err.empty();
    printf("%s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
