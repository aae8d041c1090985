// SPDX-License-Identifier: Apache-2.0
// The server's own counts for monitoring: connections accepted, refused and
// ended by reason, failed forks, reports stored and device-file write
// failures; written by the parent, every so often, to the metrics file
// (TRACKER_METRICS_FILE) in the Prometheus text format.
//
// The counts live in one page shared by the parent and every child, mapped
// before the first fork. Each process adds to them with atomic operations
// when something happens, so a child counts its reports without telling the
// parent anything and an idle connection wakes nobody; the parent only reads
// them when it writes the file.
//
// The parent writes the file only when something changed: the first count
// after a write sets a flag in the page and wakes the parent through an
// eventfd, which then writes the file at the end of its interval. While the
// counts stand still nobody wakes, the parent included.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Why a connection was closed by the server before it was served, or, once
// served, before it logged in. (A connection over TRACKER_MAX_CONNECTIONS is
// not refused: it waits in the kernel's queue.)
enum class Refusal : uint8_t {
    per_source_limit,  // TRACKER_MAX_PER_SOURCE
    allow_list,        // TRACKER_ALLOWED_IMEIS
    proxy_from,        // a peer that may not send PROXY headers
    proxy_header,      // no whole, valid PROXY header in time
    login_deadline,    // TRACKER_LOGIN_TIMEOUT
    count
};

// Why a served connection ended.
enum class Ending : uint8_t {
    idle_limit,   // more than 310 s without a byte
    peer_closed,  // the tracker closed it
    error,        // a failed read, write or wait
    replaced,     // a newer connection of the same IMEI took over
    signal,       // its process was ended by a signal (counted by the parent)
    count
};

// Device files by kind, in the order of the device-file slots (device_files.h).
constexpr size_t kMetricFiles = 5;

struct ServerCounters {
    // The generation of device-file names, and whether the parent's folder
    // watch keeps it (name_watch.h). Every connection reads them before each
    // append: on a cache line of their own, so that the counts every report
    // adds to do not take that line from the readers.
    alignas(64) std::atomic<uint64_t> names_changed;
    std::atomic<uint32_t> names_watched;
    alignas(64) std::atomic<uint64_t> accepted;
    std::atomic<uint64_t> refused[static_cast<size_t>(Refusal::count)];
    std::atomic<uint64_t> fork_failures;
    std::atomic<uint64_t> limit_reached;  // times TRACKER_MAX_CONNECTIONS was reached
    std::atomic<uint64_t> ended[static_cast<size_t>(Ending::count)];
    std::atomic<uint64_t> lines_stored[kMetricFiles];    // lines (status: texts) that reached the file
    std::atomic<uint64_t> write_failures[kMetricFiles];  // attempts to write the file that failed
    std::atomic<uint32_t> changed;  // 1 once a count changed after the file was written
};

// The counts in force: process memory until server_counters_share moves them
// to the shared page.
ServerCounters &server_counters();
// Maps the shared page (the counts so far carried over) and makes the
// descriptor that wakes the parent when they change. Call in the parent
// before the first fork; false when the kernel refuses the page, and the
// counts then stay the parent's own.
bool server_counters_share();
// Maps the shared page alone, without the descriptor: for what the parent
// tells every child through it whether or not a metrics file is written
// (name_watch.h). Call in the parent before the first fork; false when the
// kernel refuses the page.
bool server_page_share();
// Sets every count to 0 (tests).
void server_counters_clear();

// Says that a count or a gauge of the file changed: the first time since the
// file was written, the parent is woken to write it again. A relaxed load
// while the flag stands, so a busy server pays next to nothing.
void counts_changed();
// The descriptor that wakes the parent, or -1 (no metrics file, or before
// the page is shared). A child keeps it open.
int counts_change_fd();
// The parent, before it reads the counts for the file: empties the wake-up
// and clears the flag, so that any count from then on wakes it again.
void counts_take_change();

inline void count_add(std::atomic<uint64_t> &count, uint64_t n = 1)
{
    count.fetch_add(n, std::memory_order_relaxed);
    counts_changed();
}
inline void count_refused(Refusal r) { count_add(server_counters().refused[static_cast<size_t>(r)]); }
inline void count_ended(Ending e) { count_add(server_counters().ended[static_cast<size_t>(e)]); }

// What the parent knows besides the counts, at the time of writing.
struct MetricsGauges {
    uint64_t connections;  // served now, or accepted and waiting for a child or a header
    bool at_limit;         // new connections wait for one to end
    bool free_space_low;   // the last look found less than TRACKER_MIN_FREE_MB
    int64_t start_time;    // the server's start, Unix seconds
};

constexpr size_t kMetricsTextMax = 8192;

// The Prometheus text of the counts and gauges in out (NUL-terminated);
// returns its length.
size_t metrics_format(const ServerCounters &c, const MetricsGauges &g, char *out, size_t size);
// The text last put in the metrics file.
struct MetricsLast {
    char text[kMetricsTextMax];
    size_t len;
    bool valid;  // the file at the path holds text
};
// Puts text in the metrics file at path. When the text is what the file
// already holds (a change that was undone, or a wake-up that came after the
// write it asked for), only the file's modification time is renewed, at the
// cost of one system call instead of five and a new inode. Otherwise, or when
// that fails (the file was removed), it is replaced as by metrics_replace.
// Returns 0 or the errno of the failure.
int metrics_update(const char *path, const char *text, size_t len, MetricsLast &last);
// Replaces the file at path with text, through a temporary file beside it
// and a rename, so a reader finds the old text or the new, never a part.
// Returns 0 or the errno of the failure.
int metrics_replace(const char *path, const char *text, size_t len);
