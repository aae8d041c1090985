// SPDX-License-Identifier: Apache-2.0
// The shared page of counts, and their Prometheus text.
#include "server_metrics.h"

#include "util.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps one set of atomic counters, tells the parent when they change, and turns them into metrics
// text that replaces a file. Counting starts in process-local storage; server_page_share moves it
// to a shared mapping, which must happen before the fork for parent and children to add to the
// same counts. Whoever raises a count then calls counts_changed, which wakes the parent through an
// eventfd; the parent calls counts_take_change before it reads the counts. metrics_format builds
// the text in a caller's buffer, and metrics_update writes it by way of metrics_replace or just
// renews the file's time.
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the counts are shared between processes");

static ServerCounters g_own{};
// Points at g_own until server_page_share succeeds, so counting works from the start and goes on,
// for this process alone, if no page can be mapped.
static ServerCounters *g_counters = &g_own;
static int g_change_fd = -1;

ServerCounters &server_counters() { return *g_counters; }

int counts_change_fd() { return g_change_fd; }

// Call this after raising the count, not before: the parent could otherwise take the change, read
// the old value and sleep on.
void counts_changed()
{
    if (g_change_fd < 0)
        return;
    std::atomic<uint32_t> &changed = g_counters->changed;
    // The plain load spares the costlier exchange while a wake-up is pending; the exchange lets a
    // single process through when several see 0 at once. Three counts between two takes thus cause
    // one write to the eventfd.
    if (changed.load(std::memory_order_relaxed) != 0 || changed.exchange(1) != 0)
        return;
    // Never blocks: the descriptor is non-blocking and its count cannot
    // come near its ceiling, as the parent empties it at each write.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(g_change_fd, &one, sizeof one);
}

void counts_take_change()
{
    if (g_change_fd < 0)
        return;
    uint64_t n;
    // One read sets the eventfd's count back to zero, however many writes it gathered. With
    // nothing pending it fails at once, as the descriptor is non-blocking, and that result is of
    // no interest.
    [[maybe_unused]] ssize_t r = read(g_change_fd, &n, sizeof n);
    // Cleared after the read, before the counts are read: a count that
    // comes after this wakes the parent again, so none is left out of the
    // file for long.
    g_counters->changed.store(0);
}

bool server_page_share()
{
    if (g_counters != &g_own)
        return true;
    // An anonymous shared mapping reaches only processes forked after this call; one forked
    // earlier keeps counting in its own g_own.
    void *page = mmap(nullptr, sizeof(ServerCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return false;
    ServerCounters *shared = new (page) ServerCounters{};
    // Relaxed order is enough, as no other process can see the new page yet.
    auto carry = [](std::atomic<uint64_t> &to, const std::atomic<uint64_t> &from) {
        to.store(from.load(std::memory_order_relaxed), std::memory_order_relaxed);
    };
    carry(shared->accepted, g_own.accepted);
    carry(shared->fork_failures, g_own.fork_failures);
    carry(shared->limit_reached, g_own.limit_reached);
    for (size_t i = 0; i < static_cast<size_t>(Refusal::count); i++)
        carry(shared->refused[i], g_own.refused[i]);
    for (size_t i = 0; i < static_cast<size_t>(Ending::count); i++)
        carry(shared->ended[i], g_own.ended[i]);
    for (size_t i = 0; i < kMetricFiles; i++) {
        carry(shared->lines_stored[i], g_own.lines_stored[i]);
        carry(shared->write_failures[i], g_own.write_failures[i]);
    }
    // Switched only after the copying, so counts raised before sharing carry on: 3 accepted
    // connections in g_own are still 3 in the page.
    g_counters = shared;
    return true;
}

bool server_counters_share()
{
    if (!server_page_share())
        return false;
    if (g_change_fd >= 0)
        return true;
    // Above the descriptors a connection's process uses, like the parent's
    // other helpers; without it the parent writes on a fixed period.
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // A failed eventfd is not reported: the descriptor stays negative, which makes counts_changed
    // and counts_take_change return at once, while the counts themselves are shared all the same.
    g_change_fd = fd >= 0 ? fd_move_high(fd) : -1;
    return true;
}

// Zeroes the page in use, so once it is shared the reset holds for every process on it. The
// changed flag stays as it is, because clearing it here could disagree with a wake-up still queued
// in the eventfd.
void server_counters_clear()
{
    ServerCounters &c = server_counters();
    c.accepted = 0;
    c.fork_failures = 0;
    c.limit_reached = 0;
    for (auto &v : c.refused)
        v = 0;
    for (auto &v : c.ended)
        v = 0;
    for (auto &v : c.lines_stored)
        v = 0;
    for (auto &v : c.write_failures)
        v = 0;
}

/* ---- the text */

static const char *const kRefusalLabel[] = {"per_source_limit", "allow_list", "proxy_from", "proxy_header",
                                            "login_deadline"};
static const char *const kEndingLabel[] = {"idle_limit", "peer_closed", "error", "replaced", "signal"};
// In the order of the device-file slots: log, location, event, command output, status.
static const char *const kFileLabel[] = {"log", "location", "event", "command_output", "status"};
// The labels are looked up by enum value or file slot, so an entry added on one side alone stops
// the build. Only the number is checked; the order has to be kept by hand.
static_assert(sizeof kRefusalLabel / sizeof *kRefusalLabel == static_cast<size_t>(Refusal::count));
static_assert(sizeof kEndingLabel / sizeof *kEndingLabel == static_cast<size_t>(Ending::count));
static_assert(sizeof kFileLabel / sizeof *kFileLabel == kMetricFiles);

// Appends to a fixed buffer; the text is cut, never overrun, should it not fit.
struct TextOut {
    char *p;
    size_t size;
    size_t len = 0;

    void add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (len + 1 >= size)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(p + len, size - len, format, args);
        va_end(args);
        // vsnprintf returns the length the whole text would have had, so the sum is capped. With
        // size 100 and len 90, a 25-byte piece leaves len at 99, the place of the NUL, and later
        // calls add nothing.
        if (n > 0)
            len = std::min(len + static_cast<size_t>(n), size - 1);
    }
    void head(const char *name, const char *type, const char *help)
    {
        add("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
};

// Each count is read whole, but the counts are not read at one instant, so totals in one text may
// differ by events under way. The cast matches %llu where uint64_t is another type.
static unsigned long long load(const std::atomic<uint64_t> &v)
{
    return static_cast<unsigned long long>(v.load(std::memory_order_relaxed));
}

// Returns the length without the NUL, at most size - 1; a size of 0 leaves out untouched.
size_t metrics_format(const ServerCounters &c, const MetricsGauges &g, char *out, size_t size)
{
    if (size == 0)
        return 0;
    out[0] = '\0';
    TextOut t{out, size};
    t.head("tracker_connections", "gauge", "Connections served now, accepted ones waiting for their process included.");
    t.add("tracker_connections %llu\n", static_cast<unsigned long long>(g.connections));
    t.head("tracker_at_connection_limit", "gauge",
           "1 while TRACKER_MAX_CONNECTIONS connections are served and new ones wait, else 0.");
    t.add("tracker_at_connection_limit %d\n", g.at_limit ? 1 : 0);
    t.head("tracker_connection_limit_reached_total", "counter", "Times the connection limit was reached.");
    t.add("tracker_connection_limit_reached_total %llu\n", load(c.limit_reached));
    t.head("tracker_connections_accepted_total", "counter", "Connections taken from the listening socket.");
    t.add("tracker_connections_accepted_total %llu\n", load(c.accepted));
    t.head("tracker_connections_refused_total", "counter", "Connections closed by the server before being served or logged in, by reason.");
    for (size_t i = 0; i < static_cast<size_t>(Refusal::count); i++)
        t.add("tracker_connections_refused_total{reason=\"%s\"} %llu\n", kRefusalLabel[i], load(c.refused[i]));
    t.head("tracker_fork_failures_total", "counter", "Accepted connections closed because no process could be started for them.");
    t.add("tracker_fork_failures_total %llu\n", load(c.fork_failures));
    t.head("tracker_connections_ended_total", "counter", "Served connections that ended, by reason.");
    for (size_t i = 0; i < static_cast<size_t>(Ending::count); i++)
        t.add("tracker_connections_ended_total{reason=\"%s\"} %llu\n", kEndingLabel[i], load(c.ended[i]));
    t.head("tracker_reports_stored_total", "counter",
           "Lines written to the device files by kind (status: whole status texts).");
    for (size_t i = 1; i < kMetricFiles; i++)  // not the diagnostic log
        t.add("tracker_reports_stored_total{file=\"%s\"} %llu\n", kFileLabel[i], load(c.lines_stored[i]));
    t.head("tracker_device_file_write_failures_total", "counter", "Failed attempts to write a device file, by kind.");
    for (size_t i = 0; i < kMetricFiles; i++)
        t.add("tracker_device_file_write_failures_total{file=\"%s\"} %llu\n", kFileLabel[i], load(c.write_failures[i]));
    t.head("tracker_free_space_low", "gauge",
           "1 while the last look found less free space than TRACKER_MIN_FREE_MB for the device files, else 0.");
    t.add("tracker_free_space_low %d\n", g.free_space_low ? 1 : 0);
    t.head("tracker_start_time_seconds", "gauge", "When the server started, in seconds since the Unix epoch.");
    t.add("tracker_start_time_seconds %lld\n", static_cast<long long>(g.start_time));
    return t.len;
}

// Returns 0 or an errno value. The text goes to path.tmp and is renamed over path, so a reader
// finds the old text or the new one, never half of either. Calls for one path must not overlap, as
// they share the temporary name.
int metrics_replace(const char *path, const char *text, size_t len)
{
    char tmp[4200];
    int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp)
        return ENAMETOOLONG;
    // O_NOFOLLOW makes the open fail if the temporary name is a symbolic link, so the truncation
    // cannot hit the link's target.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    // Readable by a collector that runs as another user, whatever the umask:
    // the counts hold nothing secret.
    int err = fchmod(fd, 0644) != 0 ? errno : 0;
    if (err == 0) {
        ssize_t w = write(fd, text, len);
        // A short write sets no errno, so it is reported as ENOSPC, and the cut text never gets
        // renamed into place.
        if (w < 0 || static_cast<size_t>(w) != len)
            err = w < 0 ? errno : ENOSPC;
    }
    // close may report a late write error, so it comes before the rename; an earlier error is kept
    // over it.
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp, path) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp);
    return err;
}

int metrics_update(const char *path, const char *text, size_t len, MetricsLast &last)
{
    // With unchanged text only the file's times are set to now, which shows the server is alive
    // without a rewrite. If the file has been removed, utimensat fails and the text is written
    // anew.
    if (last.valid && len == last.len && memcmp(text, last.text, len) == 0 &&
        utimensat(AT_FDCWD, path, nullptr, AT_SYMLINK_NOFOLLOW) == 0)
        return 0;
    // Dropped before the attempt, so after a failure the next call writes again even if the text
    // is the same. A text too long for last.text is not remembered either and is written every
    // time.
    last.valid = false;
    int err = metrics_replace(path, text, len);
    if (err == 0 && len <= sizeof last.text) {
        memcpy(last.text, text, len);
        last.len = len;
        last.valid = true;
    }
    return err;
}
