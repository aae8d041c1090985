// SPDX-License-Identifier: Apache-2.0
// Small helpers shared by the server: the clocks, the settings taken from the
// environment, descriptors kept high, and IMEI conversion.
#pragma once

#include "device_names.h"
#include "free_space.h"
#include "listen_list.h"

#include "proxy_header.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

/* ---- clock */

// Wall-clock seconds since the Unix epoch: stamps, file ages and the listed
// time of the last status request read this one function.
int64_t clock_now();
// Seconds on CLOCK_MONOTONIC. Every interval of a connection (idle limit,
// status request, login deadline) is measured on it, so setting the wall
// clock neither ends connections nor asks for a status out of turn.
int64_t clock_mono();
// The monotonic clock in milliseconds, for deadlines shorter than a few
// seconds where a whole second would be a large share.
int64_t clock_mono_ms();

// Replace the clocks for tests; nullptr restores the system's clock.
using clock_source = int64_t (*)();
void clock_set_source(clock_source source);
void clock_set_mono_source(clock_source source);

/* ---- settings */

constexpr int kDefaultPort = 9000;
constexpr size_t kServerHostMax = 200;
constexpr size_t kSettingPathMax = 4095;
constexpr long kDefaultMaxConnections = 10000;
constexpr long kMaxTrackedConnections = 65536;  // the parent's table of live connections
constexpr long kDefaultLoginTimeout = 120;      // seconds
constexpr long kLoginTimeoutMax = 31536000;     // a year
constexpr long kDefaultMetricsInterval = 15;    // seconds between rewrites of the metrics file
constexpr long kMetricsIntervalMax = 3600;

// How much the diagnostic log keeps (TRACKER_DIAGNOSTIC_LOG). Each line has
// the lowest level that keeps it: failures are kept at every level, the
// events of a connection (login, reports, command answers) from events up,
// the per-packet trace and byte dumps only at full.
enum class LogLevel : uint8_t { off, events, full };

// Counts and seconds below: 0 means no limit.
struct Settings {
    int port = kDefaultPort;
    // The addresses to listen on, each at port; never empty once read.
    ListenList listen;
    // Host name given to trackers by the SERVER setup command; empty when the
    // operator has not set one, and then that command is not sent at all.
    char server_host[kServerHostMax + 1] = {};
    // Listen backlog asked for; the kernel's net.core.somaxconn caps it, and
    // 0 asks for that cap.
    long backlog = SOMAXCONN;
    bool resolve_names = true;  // look up each peer's name for its accept line
    long max_connections = kDefaultMaxConnections;
    long max_per_source = 0;
    long login_timeout = kDefaultLoginTimeout;
    // File of the IMEIs allowed to log in; empty: every IMEI is.
    char allowed_imeis[kSettingPathMax + 1] = {};
    // Every connection begins with a PROXY header from a load balancer,
    // which gives the tracker's own address; never guessed, so off unless set.
    bool proxy_protocol = false;
    // The peers allowed to send that header; any other is closed at once.
    ProxyFromList proxy_from;
    LogLevel diagnostic_log = LogLevel::full;
    // Free space, in MiB, below which the server warns (free_space.cpp); 0: off.
    long min_free_mb = kDefaultMinFreeMb;
    // File the parent rewrites with its counts; empty: none is written.
    char metrics_file[kSettingPathMax + 1] = {};
    long metrics_interval = kDefaultMetricsInterval;
};

// The settings in force; main fills them once at start-up.
Settings &settings();

// Reads TRACKER_PORT, TRACKER_LISTEN, TRACKER_SERVER_HOST, TRACKER_BACKLOG,
// TRACKER_RESOLVE_NAMES, TRACKER_MAX_CONNECTIONS, TRACKER_MAX_PER_SOURCE,
// TRACKER_LOGIN_TIMEOUT, TRACKER_ALLOWED_IMEIS, TRACKER_PROXY_PROTOCOL,
// TRACKER_PROXY_FROM, TRACKER_DIAGNOSTIC_LOG, TRACKER_MIN_FREE_MB, TRACKER_METRICS_FILE
// and TRACKER_METRICS_INTERVAL. Returns false after writing
// the reason to err (a NUL-terminated text) when a value is unusable.
bool settings_from_env(Settings &out, char *err, size_t err_size);

/* ---- descriptors */

// The parent keeps the descriptors of its helpers from here up, so that the
// first listening socket stays descriptor 3 and, with one, every accepted
// socket descriptor 4.
constexpr int kParentFdBase = 64;

// Moves fd to the lowest free descriptor from kParentFdBase up, close-on-exec.
// The new descriptor, or -1; fd itself is closed either way.
int fd_move_high(int fd);
// Closes every descriptor above standard error but keep_a, keep_b and keep_c
// (-1 keeps nothing), one close_range per gap.
void fd_close_all_but(int keep_a, int keep_b, int keep_c);

/* ---- the connection record's buffers */

constexpr size_t kBufSize = 4096;   // the output queue and the input buffer
constexpr size_t kPathSize = 4096;  // each device path, NUL included

/* ---- IMEI */

constexpr size_t kImeiBytes = 8;
constexpr size_t kImeiChars = kImeiDigits;  // and kImeiText with the terminating NUL (device_names.h)

// Writes the 16 nibbles of the 8 packed bytes as upper-case hexadecimal digits
// into out, with the terminating NUL.
void convert_imei(const uint8_t *in, char out[kImeiText]);
