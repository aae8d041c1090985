// SPDX-License-Identifier: Apache-2.0
#include "web_events.h"

#include "web_data.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

// Turns file changes in the data folder into server-sent events and hands them to the open
// streams. A single watch thread reads inotify, groups what it saw by device, marks the device's
// cached row stale, reads the row again and publishes it as one event. The hub keeps a bounded,
// numbered list under one mutex; each stream holds its own cursor into it, so a slow stream holds
// up neither the watch nor the others. The hub and the cache given to the watch must outlive its
// thread.
void event_hub::publish(std::string event)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        if (events_.size() > kKeptEvents) {
            events_.pop_front();
            first_++;
        }
    }
    changed_.notify_all();
}

// An empty, fresh hub gives 1 + 0 - 1 = 0, so a stream starting there takes event 1 first.
uint64_t event_hub::latest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return first_ + events_.size() - 1;
}

bool event_hub::take(uint64_t &cursor, std::string &out, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // With first_ 1 and 5 events kept, a cursor of 4 is ready (5 < 6) and a cursor of 5 waits.
    // Stopping also ends the wait.
    auto ready = [&] { return stopped_ || cursor + 1 < first_ + events_.size(); };
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    if (stopped_)
        return false;
    uint64_t end = first_ + events_.size();  // one past the last
    // With cursor 10 and first_ 13, events 11 and 12 were dropped from the front. The kept ones
    // are skipped too, since a full reload covers them.
    if (cursor + 1 < first_) {
        // Events it has not seen are gone: the page loads everything again.
        out += "event: reload\ndata: {}\n\n";
        cursor = end - 1;
        return true;
    }
    for (uint64_t n = cursor + 1; n < end; n++)
        out += events_[n - first_];
    cursor = end - 1;
    return true;
}

void event_hub::stop()
{
    {
        // The flag is set under the lock so that a stream between testing it and going to sleep
        // cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

// Each true answer must be paired with one leave(), or the place stays taken.
bool event_hub::join()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (streams_ >= kMaxStreams)
        return false;
    streams_++;
    return true;
}

void event_hub::leave()
{
    std::lock_guard<std::mutex> lock(mutex_);
    streams_--;
}

namespace {

// What changed, told to the pages so that a device page loads only that.
enum change : unsigned {
    // Each value is one bit, so that several changes to a device combine with |. The bit's
    // position is the index into names in publish_device: keep both in step.
    kPosition = 1,
    kEvent = 2,
    kStatus = 4,
    kResponse = 8,
    kPresence = 16,
    kOther = 32,
};

struct suffix_change {
    const char *suffix;
    unsigned change;
};
constexpr suffix_change kSuffixes[] = {
    {".gps.txt", kPosition},          {".event.txt", kEvent},  {".status.txt", kStatus},
    {".command-output.txt", kResponse}, {".presence", kPresence}, {".log.txt", kOther},
};

unsigned change_of(const char *name, std::string &imei)
{
    size_t len = strlen(name);
    // Something must follow the 16 characters of the IMEI. The suffix must then match in full, so
    // temporary names with another ending are ignored.
    if (len <= 16 || !valid_imei(std::string_view(name, 16)))
        return 0;
    for (const suffix_change &s : kSuffixes)
        if (strcmp(name + 16, s.suffix) == 0) {
            imei.assign(name, 16);
            return s.change;
        }
    return 0;
}

// Whether a server process holds the device's presence lock now.
bool presence_locked(int dir_fd, const std::string &imei)
{
    int fd = openat(dir_fd, (imei + ".presence").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // The zeroed fields matter: l_len 0 covers the whole file, and open file description locks
    // require l_pid to be 0.
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // Asks whether a read lock could be placed, without placing it. A write lock held elsewhere
    // comes back in fl; when nothing conflicts, the kernel sets l_type to F_UNLCK.
    bool held = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    close(fd);
    return held;
}

} // namespace

bool data_watch::start(const std::string &dir, event_hub &hub, fleet_cache &cache, std::string &why)
{
    hub_ = &hub;
    cache_ = &cache;
    dir_ = dir;
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0) {
        why = strerror(errno);
        return false;
    }
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) {
        why = std::string("inotify: ") + strerror(errno);
        return false;
    }
    // Appends are IN_MODIFY; the status and presence files are replaced by
    // a rename (IN_MOVED_TO) or written anew (IN_CLOSE_WRITE).
    if (inotify_add_watch(inotify_, dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE) < 0) {
        why = std::string("inotify: ") + strerror(errno);
        return false;
    }
    // Both ends are non-blocking, as run() polls the pipe beside inotify and stop() must not hang
    // on writing to it.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        why = strerror(errno);
        return false;
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void data_watch::stop()
{
    // After a join the thread is no longer joinable, so calling stop() again, as the destructor
    // does, has no effect.
    if (thread_.joinable()) {
        char c = 0;
        ssize_t n = write(wake_[1], &c, 1);
        (void)n;
        thread_.join();
    }
}

data_watch::~data_watch()
{
    stop();
    // The descriptors are closed only once the thread that uses them has ended. Those a failed
    // start() never opened are still -1.
    for (int fd : {inotify_, dir_fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            close(fd);
}

void data_watch::publish_device(const std::string &imei, unsigned changes)
{
    // Marked before the row is read, so the cache learns of the change even when read_device finds
    // nothing to publish.
    cache_->changed(imei);
    fleet_row row;
    if (!read_device(dir_fd_, imei, row))
        return;
    if (row.online)
        online_.insert(imei);
    else
        online_.erase(imei);
    std::string event = "event: device\ndata: {\"row\":";
    row_json(event, row, false);
    event += ",\"changed\":[";
    const char *names[] = {"position", "event", "status", "response", "presence", "other"};
    bool first = true;
    for (int i = 0; i < 6; i++)
        if (changes & (1u << i)) {
            event += first ? "\"" : ",\"";
            event += names[i];
            event += '"';
            first = false;
        }
    event += "]}\n\n";
    hub_->publish(std::move(event));
}

void data_watch::run()
{
    alignas(inotify_event) char buf[64 * 1024];
    // The devices online already when the watch began: their going offline
    // is seen by the lock check alone.
    // The same reading fills the fleet's rows, so that the first page
    // finds them read.
    std::vector<fleet_row> rows;
    int64_t now = static_cast<int64_t>(time(nullptr));
    // The inotify watch was added in start(), before this reading, so a change made meanwhile is
    // queued and handled in the loop below.
    if (read_fleet(dir_, now, rows)) {
        cache_->fill(rows, now);
        for (const fleet_row &r : rows)
            if (r.online)
                online_.insert(r.imei);
    }
    auto next_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOnlineCheckMs);
    for (;;) {
        pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next_check - std::chrono::steady_clock::now());
        // Sleeps until a file changes, stop() writes to the pipe or the next lock check is due. A
        // check already overdue gives 0 rather than a negative timeout, which would wait forever.
        int rc = poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (rc < 0 && errno != EINTR)
            return;
        if (fds[1].revents)
            return;
        // Everything that is there now, gathered by device: a burst of
        // appends to one device's files makes one event.
        std::map<std::string, unsigned> changed;
        bool overflow = false;
        for (;;) {
            // The descriptor is non-blocking: the read fails once the queue is empty, which ends
            // the gathering.
            ssize_t n = read(inotify_, buf, sizeof buf);
            if (n <= 0)
                break;
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if (e->mask & IN_Q_OVERFLOW)
                    overflow = true;
                std::string imei;
                if (e->len > 0)
                    if (unsigned c = change_of(e->name, imei))
                        changed[imei] |= c;
                // Records vary in length: len counts the name with its padding, and is 0 when
                // there is none.
                p += sizeof(inotify_event) + e->len;
            }
        }
        // The kernel dropped events, so which devices changed is unknown: cache and pages both
        // start afresh.
        if (overflow) {
            cache_->all_changed();
            hub_->publish("event: reload\ndata: {}\n\n");
        }
        for (const auto &[imei, changes] : changed)
            publish_device(imei, changes);
        if (std::chrono::steady_clock::now() >= next_check) {
            next_check = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOnlineCheckMs);
            // A copy, because publish_device may erase the device from online_ during the loop.
            std::vector<std::string> was_online(online_.begin(), online_.end());
            for (const std::string &imei : was_online) {
                if (!presence_locked(dir_fd_, imei))
                    publish_device(imei, kPresence);
            }
        }
    }
}
