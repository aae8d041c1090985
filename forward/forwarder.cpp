// SPDX-License-Identifier: Apache-2.0
// The forwarder's loop: one thread waits in ppoll on the folder's inotify
// descriptor and the broker's socket, reads the device files in turn while the
// in-flight window has room, and commits the acknowledged offsets.
#include "forwarder.h"

#include "response_line.h"

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// IN_CLOSE_WRITE: a connection's end closes its presence file.
constexpr uint32_t kWatchMask =
    IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE | IN_ONLYDIR;
constexpr size_t kEventBufSize = 64 * 1024;

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

enum class turn { done, more, stop };

void report_read_error(device_file &f, const char *what)
{
    if (f.error_reported)
        return;
    f.error_reported = true;
    fprintf(stderr, "Cannot %s %s: %s\n", what, f.name.c_str(), strerror(errno));
}

void report_not_regular(device_file &f)
{
    if (f.error_reported)
        return;
    f.error_reported = true;
    fprintf(stderr, "Cannot open %s: not a regular file\n", f.name.c_str());
}

// A line that is no report, or the end of an overlong one, settles with the
// message before it: once that is acknowledged the offset moves past both.
void settle_without_message(forwarder &fw, device_file &f, uint64_t end)
{
    if (f.last_seq != 0 && inflight_extend(fw.flight, f.last_seq, end))
        return;
    f.acked = end;
    fw.table.changed = true;
}

void skip_line(forwarder &fw, device_file &f, uint64_t start, uint64_t end)
{
    fprintf(stderr, "Skipped line at byte %" PRIu64 " of %s: not %s\n", start, f.name.c_str(),
            f.kind == report_kind::location ? "a location report"
            : f.kind == report_kind::event  ? "an event report"
                                            : "an answer to a command");
    fw.minute.skipped++;
    settle_without_message(fw, f, end);
}

// Opens the file when it is not open, checking that the name still leads to
// the file followed. Returns false when it cannot be read now. Only a regular
// file is opened, as the server opens them: anyone who may write the folder
// can put a FIFO (whose open would wait for a writer), a symlink to a device
// such as /dev/zero, or a directory under a device file's name.
bool open_file(forwarder &fw, device_file &f)
{
    if (f.fd >= 0)
        return true;
    int fd = open(f.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Deleted or moved away: its event is on its way.
        if (errno == ELOOP || errno == ENXIO)
            report_not_regular(f);
        else if (errno != ENOENT)
            report_read_error(f, "open");
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        report_read_error(f, "read");
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        report_not_regular(f);
        close(fd);
        return false;
    }
    if (static_cast<uint64_t>(st.st_ino) != f.inode)
        table_restart(fw.table, f, st.st_ino, "replaced by another file");
    f.fd = fd;
    return true;
}

// A location line just published: when it is the device's latest position
// by the tracker's time, its message becomes the one to retain. A tracker
// that sends stored positions after a gap then does not move its last
// position back.
void note_last(forwarder &fw, device_file &f, const char *line, size_t line_len, const char *payload, size_t len)
{
    if (!fw.settings.retain_last || f.kind != report_kind::location)
        return;
    const char *comma = static_cast<const char *>(memchr(line, ',', line_len));
    int64_t t = 0;
    if (comma == nullptr || !stamp_time(line, static_cast<size_t>(comma - line), t) || t < f.last_time)
        return;
    f.last_time = t;
    f.last_payload.assign(payload, len);
    f.last_waiting = true;
}

// Publishes the file's latest position, retained, once a turn has read what
// there was: one message per turn, however many lines it read, so a backlog
// read after an outage sends one per device and window rather than one per
// line. The message takes a place in the window like any other and settles
// at the read position, so a stop waits for it too; after a lost connection
// the client sends it again. Returns done when nothing waits (any more), more
// when the window has no room for it, stop when the link went down.
turn publish_last(forwarder &fw, uint32_t index, int64_t now_ms)
{
    device_file &f = fw.table.files[index];
    if (!f.last_waiting)
        return turn::done;
    if (inflight_room(fw.flight) == 0)
        return turn::more;
    int mid = 0;
    if (!mqtt_link_publish(fw.link, f.last_topic, f.last_payload.data(), f.last_payload.size(), mid, now_ms, true))
        return turn::stop;
    f.last_waiting = false;
    f.last_seq = inflight_add(fw.flight, index, f.generation, f.sent, mid);
    fw.minute.sent++;
    return turn::done;
}

// Reads whole lines of the file from f.sent and publishes them while the
// window has room. Returns done when no whole line is left (a partly written
// last line waits for its line end), more when the window filled first, stop
// when the link went down.
turn read_lines(forwarder &fw, uint32_t index, int64_t now_ms)
{
    device_file &f = fw.table.files[index];
    // Its older namesake's lines go first; the older one's end queues it again.
    if (f.waits_for != kNoFile && !fw.table.files[f.waits_for].gone)
        return turn::done;
    if (!open_file(fw, f))
        return turn::done;
    struct stat st;
    if (fstat(f.fd, &st) != 0) {
        report_read_error(f, "read");
        return turn::done;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < f.sent && !f.detached)
        table_restart(fw.table, f, f.inode, "cut shorter");
    f.last_read_ms = now_ms;
    char *buf = fw.buf.data();
    // An answer to a command may be long; a report never is.
    const size_t line_max = f.kind == report_kind::response ? kResponseLineMax : kReportLineMax;
    for (;;) {
        size_t room = inflight_room(fw.flight);
        if (room == 0)
            return turn::more;
        if (f.sent >= size)
            return turn::done;
        // Read no more than the window can take: each line is at most
        // kReportLineMax bytes and its line end.
        uint64_t want = size - f.sent;
        if (want > fw.buf.size())
            want = fw.buf.size();
        if (!f.skipping && want > room * (line_max + 1))
            want = room * (line_max + 1);
        ssize_t n = pread(f.fd, buf, want, static_cast<off_t>(f.sent));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            report_read_error(f, "read");
            return turn::done;
        }
        if (n == 0)
            return turn::done;
        f.error_reported = false;

        uint64_t base = f.sent;
        size_t pos = 0;
        while (const char *nl = static_cast<const char *>(memchr(buf + pos, '\n', n - pos))) {
            size_t line_len = static_cast<size_t>(nl - (buf + pos));
            uint64_t end = base + pos + line_len + 1;
            if (f.skipping) {
                f.skipping = false;
                skip_line(fw, f, f.skip_start, end);
            } else {
                char payload[kPayloadMax];
                size_t len = 0;
                const char *message = payload;
                if (f.kind == report_kind::response) {
                    if (response_to_json(buf + pos, line_len, fw.response)) {
                        message = fw.response.data();
                        len = fw.response.size();
                    }
                } else {
                    len = report_to_json(f.kind, f.imei, buf + pos, line_len, payload, sizeof payload);
                }
                if (len == 0) {
                    skip_line(fw, f, base + pos, end);
                } else {
                    int mid = 0;
                    if (!mqtt_link_publish(fw.link, f.topic, message, len, mid, now_ms))
                        return turn::stop;
                    f.last_seq = inflight_add(fw.flight, index, f.generation, end, mid);
                    fw.minute.sent++;
                    note_last(fw, f, buf + pos, line_len, payload, len);
                }
            }
            f.sent = end;
            pos += line_len + 1;
            if (inflight_full(fw.flight))
                return turn::more;
        }
        size_t rest = static_cast<size_t>(n) - pos;
        if (!f.skipping && rest > line_max) {
            // No line end within the longest report: not a report, however
            // it ends. Its bytes are passed over as they are read.
            f.skipping = true;
            f.skip_start = f.sent;
        }
        if (f.skipping) {
            f.sent += rest;
            continue;
        }
        if (f.sent + rest >= size)
            return turn::done;  // what is left is a line still being written
    }
}

// One turn of a file: its new lines, then its latest position when that
// changed. Returns as read_lines does.
turn read_turn(forwarder &fw, uint32_t index, int64_t now_ms)
{
    turn r = read_lines(fw, index, now_ms);
    if (r == turn::stop)
        return r;
    turn last = publish_last(fw, index, now_ms);
    return last == turn::done ? r : last;
}

// Gives the queued files their turns while the link is up and the window has
// room.
void pump(forwarder &fw, int64_t now_ms)
{
    device_table &t = fw.table;
    while (fw.link.state == link_state::up && !inflight_full(fw.flight) && !t.queue.empty()) {
        uint32_t index = t.queue.front();
        t.queue.pop_front();
        t.files[index].queued = false;
        turn r = read_turn(fw, index, now_ms);
        device_file &f = t.files[index];
        if (r != turn::done) {
            table_enqueue(t, index);
        } else if (f.error_reported) {
            fw.retry.push_back(index);
        } else if (f.detached && f.fd >= 0 && (f.successor != kNoFile || f.last_turn)) {
            // Read to its end after the new file at its name appeared. Until
            // then it stays open: the server's connection that wrote it may
            // still append a line or two before it learns of the rename.
            close(f.fd);
            f.fd = -1;
            f.gone = true;
            table_drained(t, index);
        }
    }
}

void on_ack(void *ctx, int mid)
{
    forwarder &fw = *static_cast<forwarder *>(ctx);
    if (relay_acked(fw.relay, mid))
        return;
    size_t retired = inflight_ack(fw.flight, mid, [&](const inflight_entry &e) {
        device_file &f = fw.table.files[e.file];
        if (e.generation == f.generation && e.end > f.acked) {
            f.acked = e.end;
            fw.table.changed = true;
        }
    });
    fw.minute.acked += retired;
    fw.acks_since_commit += retired;
}

void on_message(void *ctx, const char *topic, const void *payload, int len, bool retained)
{
    forwarder &fw = *static_cast<forwarder *>(ctx);
    relay_inbox_message m;
    m.topic = topic;
    if (payload != nullptr && len > 0)
        m.payload.assign(static_cast<const char *>(payload), static_cast<size_t>(len));
    m.retained = retained;
    fw.relay.inbox.push_back(std::move(m));
}

void commit(forwarder &fw, int64_t now_ms)
{
    fw.last_commit_ms = now_ms;
    fw.acks_since_commit = 0;
    int rc = state_write(kStateName, kStateTempName, table_state(fw.table));
    if (rc == 0) {
        fw.table.changed = false;
        fw.state_error.clear();
        return;
    }
    std::string reason = strerror(rc);
    if (fw.state_error != reason)
        fprintf(stderr, "Cannot write %s: %s\n", kStateName, reason.c_str());
    fw.state_error = reason;
}

void progress(forwarder &fw)
{
    uint64_t bytes = 0, files = 0;
    for (const device_file &f : fw.table.files) {
        if (f.gone)
            continue;
        struct stat st;
        if ((f.fd >= 0 ? fstat(f.fd, &st) : stat(f.name.c_str(), &st)) != 0)
            continue;
        if (static_cast<uint64_t>(st.st_size) > f.acked) {
            bytes += static_cast<uint64_t>(st.st_size) - f.acked;
            files++;
        }
    }
    forward_progress_line(fw.minute, bytes, files);
    fw.minute = forward_counts{};
}

void read_events(forwarder &fw, int64_t now_ms)
{
    alignas(inotify_event) char events[kEventBufSize];
    for (;;) {
        ssize_t n = read(fw.inotify_fd, events, sizeof events);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const inotify_event *e = reinterpret_cast<const inotify_event *>(events + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            // A rename within the folder comes as IN_MOVED_FROM and, right
            // behind it, IN_MOVED_TO with the same cookie: the pair names
            // where a rotated file went.
            const inotify_event *to = at < n ? reinterpret_cast<const inotify_event *>(events + at) : nullptr;
            if (e->mask & IN_Q_OVERFLOW) {
                table_scan(fw.table, {});
            } else if ((e->mask & IN_MOVED_FROM) && e->len > 0 && to != nullptr && (to->mask & IN_MOVED_TO) &&
                       to->cookie == e->cookie && to->len > 0) {
                table_moved(fw.table, e->name, to->name);
            } else if (e->len > 0 && relay_file_event(fw.relay, e->name, now_ms)) {
                continue;
            } else if (e->len > 0 && (e->mask & ~(IN_CLOSE_WRITE | IN_ISDIR)) != 0) {
                table_event(fw.table, e->name, e->mask);
            }
        }
    }
}

// Commits, prints the progress line and retries what failed, when due.
void housekeeping(forwarder &fw, int64_t now_ms)
{
    if (fw.table.changed &&
        (fw.acks_since_commit >= kCommitEveryAcks || now_ms - fw.last_commit_ms >= kCommitEveryMs))
        commit(fw, now_ms);
    if (now_ms >= fw.next_retry_ms) {
        fw.next_retry_ms = now_ms + kRetryEveryMs;
        for (uint32_t index : fw.retry)
            table_enqueue(fw.table, index);
        fw.retry.clear();
        if (fw.inotify_fd < 0)
            table_scan(fw.table, {});
    }
    if (now_ms >= fw.next_progress_ms) {
        fw.next_progress_ms = now_ms + kProgressEveryMs;
        progress(fw);
        table_close_idle(fw.table, now_ms, kIdleCloseMs);
    }
}

int64_t wait_ms(const forwarder &fw, int64_t now_ms)
{
    if (fw.link.state == link_state::up && !fw.table.queue.empty() && !inflight_full(fw.flight))
        return 0;
    int64_t due = now_ms + kLongestSleepMs;
    auto sooner = [&](int64_t t) { due = t < due ? t : due; };
    sooner(fw.next_progress_ms);
    if (fw.table.changed)
        sooner(fw.last_commit_ms + kCommitEveryMs);
    if (!fw.retry.empty() || fw.inotify_fd < 0)
        sooner(fw.next_retry_ms);
    if (fw.link.state == link_state::down)
        sooner(fw.link.next_attempt_ms);
    sooner(relay_next_ms(fw.relay));
    return due > now_ms ? due - now_ms : 0;
}

// Quiet trackers' files are closed after a minute, but a fleet catching up
// after an outage can have every file open at once.
void raise_file_limit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

} // namespace

int64_t forward_now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void forward_progress_line(const forward_counts &minute, uint64_t backlog_bytes, uint64_t backlog_files)
{
    printf("Last minute: %" PRIu64 " messages sent, %" PRIu64 " acknowledged, %" PRIu64
           " lines skipped; backlog %" PRIu64 " bytes in %" PRIu64 " files\n",
           minute.sent, minute.acked, minute.skipped, backlog_bytes, backlog_files);
}

int forwarder_run(const forward_settings &settings)
{
    // Signals are blocked except inside the wait, so a stop is seen between
    // passes and never cuts a state file write short.
    sigset_t block, wait_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGINT);
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raise_file_limit();

    static forwarder fw;  // large and alive for the whole run
    fw.settings = settings;
    fw.table.topic_prefix = settings.topic_prefix;
    fw.buf.resize(kReadChunk);
    inflight_init(fw.flight, static_cast<size_t>(settings.max_inflight));

    // One forwarder per folder: a second would publish every line again,
    // take the first one's session at the broker and write the same state
    // file. The lock is on the folder itself, which nobody removes, and goes
    // with the process however it ends.
    int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || flock(folder, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            fprintf(stderr, "Another tracker_forward runs in this folder\n");
        else
            fprintf(stderr, "Cannot lock the folder: %s\n", strerror(errno));
        return 1;
    }

    std::vector<state_entry> state;
    std::string err;
    if (!state_read(kStateName, state, err)) {
        fprintf(stderr, "Cannot read %s: %s\n", kStateName, err.c_str());
        return 1;
    }
    // The watch comes before the scan, so no file made in between is missed.
    fw.inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fw.inotify_fd >= 0 && inotify_add_watch(fw.inotify_fd, ".", kWatchMask) < 0) {
        int saved = errno;
        close(fw.inotify_fd);
        fw.inotify_fd = -1;
        errno = saved;
    }
    if (fw.inotify_fd < 0)
        fprintf(stderr, "Cannot watch the folder: %s; looking for new lines once a second\n", strerror(errno));
    table_scan(fw.table, state);

    fw.link.on_ack = on_ack;
    fw.link.on_message = on_message;
    fw.link.ctx = &fw;
    if (!mqtt_link_init(fw.link, fw.settings, err)) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    // A forwarder that goes away unannounced leaves its gateway marked
    // offline: consumers then know its trackers' presence is stale.
    if (!mqtt_link_will(fw.link, relay_gateway_topic(fw.settings), relay_gateway_json(fw.settings, false, 0))) {
        fprintf(stderr, "Cannot set up the MQTT client: cannot set the last will\n");
        return 1;
    }
    if (!relay_start(fw.relay, fw.settings, fw.link, forward_now_ms(), err)) {
        fprintf(stderr, "Cannot read %s: %s\n", kJournalName, err.c_str());
        return 1;
    }
    printf("Forwarding reports to MQTT broker %s port %d as %s\n", settings.host.c_str(), settings.port,
           settings.client_id.c_str());

    int status = 0;
    int64_t now = forward_now_ms();
    fw.last_commit_ms = now;
    fw.next_progress_ms = now + kProgressEveryMs;
    fw.next_retry_ms = now + kRetryEveryMs;
    while (!g_stop) {
        now = forward_now_ms();
        mqtt_link_tick(fw.link, now);
        relay_tick(fw.relay, now);
        pump(fw, now);
        housekeeping(fw, now);

        pollfd fds[2] = {{fw.inotify_fd, POLLIN, 0}, {-1, 0, 0}};
        fds[1].fd = mqtt_link_socket(fw.link, fds[1].events);
        int64_t ms = wait_ms(fw, now);
        timespec timeout = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        int ready = ppoll(fds, 2, &timeout, &wait_mask);
        if (ready < 0 && errno != EINTR) {
            fprintf(stderr, "Cannot wait: %s\n", strerror(errno));
            status = 1;
            break;
        }
        now = forward_now_ms();
        if (ready > 0 && (fds[0].revents & POLLIN))
            read_events(fw, now);
        mqtt_link_io(fw.link, ready > 0 ? fds[1].revents : 0, now);
        if (fw.link.connected_now) {
            fw.link.connected_now = false;
            relay_connected(fw.relay, now);
        }
        relay_handle_inbox(fw.relay, now);
    }

    // Acknowledgements already on their way are waited for a moment, so a
    // routine restart sends nothing twice; what is acknowledged by then is
    // kept, the rest goes out after the next start.
    relay_stop(fw.relay, forward_now_ms());
    int64_t until = forward_now_ms() + kStopDrainMs;
    for (now = forward_now_ms();
         fw.link.state == link_state::up && (fw.flight.count > 0 || fw.relay.gateway_mid != 0) && now < until;
         now = forward_now_ms()) {
        pollfd fd = {-1, 0, 0};
        fd.fd = mqtt_link_socket(fw.link, fd.events);
        int64_t ms = until - now;
        timespec timeout = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
        if (ppoll(&fd, 1, &timeout, nullptr) < 0 && errno != EINTR)
            break;
        mqtt_link_io(fw.link, fd.revents, forward_now_ms());
    }
    if (fw.table.changed)
        commit(fw, forward_now_ms());
    mqtt_link_close(fw.link);
    mqtt_link_free(fw.link);
    journal_close(fw.relay.journal);
    return status;
}
