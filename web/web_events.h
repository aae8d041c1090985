// SPDX-License-Identifier: Apache-2.0
// Live updates: one inotify watch on the data folder, read by one thread,
// turned into server-sent events that every open page's stream takes from
// one shared list.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The events kept for streams that lag behind; one that falls further
// behind is told to load everything again.
constexpr size_t kKeptEvents = 8192;
// At most this many streams at once: each holds one of the server's threads.
constexpr int kMaxStreams = 200;

class fleet_cache;

class event_hub {
public:
    // Adds one event, the text of its "event:" and "data:" lines.
    void publish(std::string event);
    // The sequence number a new stream starts after.
    uint64_t latest();
    // Waits up to timeout_ms for events after cursor and appends them to out
    // as one block of server-sent events, moving cursor past them. False once
    // the hub has stopped.
    bool take(uint64_t &cursor, std::string &out, int timeout_ms);
    void stop();
    // A place for one more stream; false when kMaxStreams are open.
    bool join();
    void leave();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> events_;  // events_[i] has number first_ + i
    uint64_t first_ = 1;
    bool stopped_ = false;
    int streams_ = 0;
};

// Watches the data folder and publishes one "device" event, the device's
// row and what changed, whenever a file of a device changes; checks the
// presence locks of the devices it saw online every kOnlineCheckMs, since a
// lock that goes with its process changes no file.
constexpr int kOnlineCheckMs = 2000;

class data_watch {
public:
    // False with the reason when inotify cannot watch the folder.
    // Every change seen is told to cache too.
    bool start(const std::string &dir, event_hub &hub, fleet_cache &cache, std::string &why);
    void stop();
    ~data_watch();

private:
    void run();
    void publish_device(const std::string &imei, unsigned changes);
    int inotify_ = -1;
    int dir_fd_ = -1;
    int wake_[2] = {-1, -1};
    event_hub *hub_ = nullptr;
    fleet_cache *cache_ = nullptr;
    std::thread thread_;
    std::set<std::string> online_;  // devices last seen online
    std::string dir_;
};
