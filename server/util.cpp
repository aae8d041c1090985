// SPDX-License-Identifier: Apache-2.0
// The clocks, the settings taken from the environment, descriptors kept high,
// and IMEI conversion.
#include "util.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

/* ---- clock */

static clock_source g_clock_source = nullptr;
// One replacement drives both monotonic functions below, and it counts whole seconds.
static clock_source g_mono_source = nullptr;

int64_t clock_now()
{
    if (g_clock_source != nullptr)
        return g_clock_source();
    return static_cast<int64_t>(time(nullptr));
}

int64_t clock_mono()
{
    if (g_mono_source != nullptr)
        return g_mono_source();
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

int64_t clock_mono_ms()
{
    // A replaced clock moves in steps of 1000 here: a source returning 7 gives 7000, in line with
    // what clock_mono returns from it.
    if (g_mono_source != nullptr)
        return g_mono_source() * 1000;
    struct timespec ts = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The division drops what is below a millisecond: 12 s and 345678901 ns give 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void clock_set_source(clock_source source) { g_clock_source = source; }
void clock_set_mono_source(clock_source source) { g_mono_source = source; }

/* ---- settings */

Settings &settings()
{
    static Settings s;
    return s;
}

// A whole decimal number from min to max in the variable name, or its
// fallback when the variable is unset or empty. False after writing the
// reason to err.
static bool count_from_env(const char *name, long min, long max, long &out, char *err, size_t err_size)
{
    // On an unset or empty variable out is left untouched, so the caller must have put the
    // fallback there beforehand.
    const char *text = getenv(name);
    if (text == nullptr || *text == '\0')
        return true;
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an old value
    // would make a good number look bad.
    errno = 0;
    long v = strtol(text, &end, 10);
    // The digit test on the first character refuses what strtol would accept by itself: leading
    // blanks and a sign, as in " 5" or "+5". The test on end refuses a tail, as in "5x".
    if (errno != 0 || *end != '\0' || v < min || v > max || !isdigit(static_cast<unsigned char>(text[0]))) {
        snprintf(err, err_size, "%s must be a whole number from %ld to %ld, not \"%s\"", name, min, max, text);
        return false;
    }
    out = v;
    return true;
}

bool settings_from_env(Settings &out, char *err, size_t err_size)
{
    // Starting from the defaults is what gives each unset variable its fallback. A failure further
    // down leaves out partly filled, so it is usable only after true.
    out = Settings{};
    const char *port = getenv("TRACKER_PORT");
    if (port != nullptr && *port != '\0') {
        char *end = nullptr;
        errno = 0;
        long v = strtol(port, &end, 10);
        if (errno != 0 || *end != '\0' || v < 1 || v > 65535) {
            snprintf(err, err_size, "TRACKER_PORT must be a port number from 1 to 65535, not \"%s\"", port);
            return false;
        }
        out.port = static_cast<int>(v);
    }
    if (!listen_parse(getenv("TRACKER_LISTEN"), out.listen, err, err_size))
        return false;

    const char *host = getenv("TRACKER_SERVER_HOST");
    if (host != nullptr && *host != '\0') {
        size_t len = strlen(host);
        // The host travels inside a comma-separated command closed by '#', so
        // those characters and line ends would change what the tracker reads.
        if (len > kServerHostMax || strpbrk(host, ",#\r\n") != nullptr) {
            snprintf(err, err_size,
                     "TRACKER_SERVER_HOST must be a host name of at most %zu characters without ',', '#' or line ends",
                     kServerHostMax);
            return false;
        }
        // The array has one character more than kServerHostMax, so a host of exactly 200
        // characters still fits with its NUL.
        memcpy(out.server_host, host, len + 1);
    }

    // The chain stops at the first unusable value, so err keeps the reason for that one and the
    // later variables are not read.
    if (!count_from_env("TRACKER_BACKLOG", 0, INT_MAX, out.backlog, err, err_size) ||
        !count_from_env("TRACKER_MAX_CONNECTIONS", 0, kMaxTrackedConnections, out.max_connections, err, err_size) ||
        !count_from_env("TRACKER_MAX_PER_SOURCE", 0, kMaxTrackedConnections, out.max_per_source, err, err_size) ||
        !count_from_env("TRACKER_LOGIN_TIMEOUT", 0, kLoginTimeoutMax, out.login_timeout, err, err_size) ||
        !count_from_env("TRACKER_MIN_FREE_MB", 0, kMinFreeMbMax, out.min_free_mb, err, err_size))
        return false;
    // The helper writes a long, so each switch is read into a local that starts at its default,
    // then turned into a bool.
    long resolve = 1;
    if (!count_from_env("TRACKER_RESOLVE_NAMES", 0, 1, resolve, err, err_size))
        return false;
    out.resolve_names = resolve == 1;
    long proxy = 0;
    if (!count_from_env("TRACKER_PROXY_PROTOCOL", 0, 1, proxy, err, err_size) ||
        !proxy_from_parse(getenv("TRACKER_PROXY_FROM"), out.proxy_from, err, err_size))
        return false;
    out.proxy_protocol = proxy == 1;

    const char *level = getenv("TRACKER_DIAGNOSTIC_LOG");
    if (level != nullptr && *level != '\0') {
        if (strcmp(level, "full") == 0) {
            out.diagnostic_log = LogLevel::full;
        } else if (strcmp(level, "events") == 0) {
            out.diagnostic_log = LogLevel::events;
        } else if (strcmp(level, "off") == 0) {
            out.diagnostic_log = LogLevel::off;
        } else {
            snprintf(err, err_size, "TRACKER_DIAGNOSTIC_LOG must be full, events or off, not \"%s\"", level);
            return false;
        }
    }

    const char *allowed = getenv("TRACKER_ALLOWED_IMEIS");
    if (allowed != nullptr && *allowed != '\0') {
        size_t len = strlen(allowed);
        if (len > kSettingPathMax) {
            snprintf(err, err_size, "TRACKER_ALLOWED_IMEIS must be a path of at most %zu characters", kSettingPathMax);
            return false;
        }
        memcpy(out.allowed_imeis, allowed, len + 1);
    }
    const char *metrics = getenv("TRACKER_METRICS_FILE");
    if (metrics != nullptr && *metrics != '\0') {
        size_t len = strlen(metrics);
        if (len > kSettingPathMax - 8) {  // room for the temporary file's suffix
            snprintf(err, err_size, "TRACKER_METRICS_FILE must be a path of at most %zu characters",
                     kSettingPathMax - 8);
            return false;
        }
        memcpy(out.metrics_file, metrics, len + 1);
    }
    return count_from_env("TRACKER_METRICS_INTERVAL", 1, kMetricsIntervalMax, out.metrics_interval, err, err_size);
}

/* ---- descriptors */

int fd_move_high(int fd)
{
    if (fd < 0)
        return -1;
    // When no descriptor can be had, high is -1 and fd is closed all the same, so the caller must
    // not use or close fd afterwards.
    int high = fcntl(fd, F_DUPFD_CLOEXEC, kParentFdBase);
    close(fd);
    return high;
}

/* ---- IMEI */

static char nibble_digit(unsigned v)
{
    // 0x30 is '0', and 0x37 + 10 is 0x41, 'A', so 10 to 15 become 'A' to 'F'.
    return static_cast<char>(v < 10 ? 0x30 + v : 0x37 + v);
}

void convert_imei(const uint8_t *in, char out[kImeiText])
{
    // The high nibble comes first: a byte 0x1F becomes "1F". in must hold kImeiBytes bytes.
    for (size_t i = 0; i < kImeiBytes; i++) {
        out[2 * i] = nibble_digit(in[i] >> 4);
        out[2 * i + 1] = nibble_digit(in[i] & 0x0F);
    }
    out[kImeiChars] = '\0';
}

void fd_close_all_but(int keep_a, int keep_b, int keep_c)
{
    // Sorting lets one upward walk close the gaps, with from as the lowest descriptor not yet
    // dealt with. For 7, -1 and 4 it closes 3, then 5 to 6, then 8 and up.
    int keep[3] = {keep_a, keep_b, keep_c};
    std::sort(keep, keep + 3);
    unsigned from = 3;
    for (int k : keep) {
        // This passes over -1, the standard descriptors and duplicates: once 4 is kept, from is 5
        // and a second 4 is ignored.
        if (k < static_cast<int>(from))
            continue;
        // With k equal to from there is no gap, and the range would end before it begins, which
        // close_range refuses.
        if (static_cast<unsigned>(k) > from)
            close_range(from, static_cast<unsigned>(k) - 1, 0);
        from = static_cast<unsigned>(k) + 1;
    }
    close_range(from, ~0U, 0);
}
