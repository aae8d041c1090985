// Small helpers shared by the server: the clock, the settings taken from the
// environment, and IMEI conversion.
#pragma once

#include <cstddef>
#include <cstdint>

/* ---- clock */

// Wall-clock seconds since the Unix epoch. Every time rule of the server (idle
// limit, status requests, stamps, file ages) reads this one function, so a
// test can steer all of them at once.
int64_t clock_now();

// Replaces the clock for tests; nullptr restores the system clock.
using clock_source = int64_t (*)();
void clock_set_source(clock_source source);

/* ---- settings */

constexpr int kDefaultPort = 9000;
constexpr size_t kServerHostMax = 200;

struct Settings {
    int port = kDefaultPort;
    // Host name given to trackers by the SERVER setup command; empty when the
    // operator has not set one, and then that command is not sent at all.
    char server_host[kServerHostMax + 1] = {};
};

// The settings in force; main fills them once at start-up.
Settings &settings();

// Reads TRACKER_PORT and TRACKER_SERVER_HOST. Returns false after writing the
// reason to err (a NUL-terminated text) when a value is unusable.
bool settings_from_env(Settings &out, char *err, size_t err_size);

/* ---- IMEI */

constexpr size_t kImeiBytes = 8;
constexpr size_t kImeiChars = 16;

// Writes the 16 nibbles of the 8 packed bytes as upper-case hexadecimal digits
// into out (17 characters with the terminating NUL).
void convert_imei(const uint8_t *in, char *out);
