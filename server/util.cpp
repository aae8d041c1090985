// The clock, the settings taken from the environment, and IMEI conversion.
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

/* ---- clock */

static clock_source g_clock_source = nullptr;

int64_t clock_now()
{
    if (g_clock_source != nullptr)
        return g_clock_source();
    return static_cast<int64_t>(time(nullptr));
}

void clock_set_source(clock_source source) { g_clock_source = source; }

/* ---- settings */

Settings &settings()
{
    static Settings s;
    return s;
}

bool settings_from_env(Settings &out, char *err, size_t err_size)
{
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
        memcpy(out.server_host, host, len + 1);
    }
    return true;
}

/* ---- IMEI */

static char nibble_digit(unsigned v)
{
    return static_cast<char>(v < 10 ? 0x30 + v : 0x37 + v);
}

void convert_imei(const uint8_t *in, char *out)
{
    for (size_t i = 0; i < kImeiBytes; i++) {
        out[2 * i] = nibble_digit(in[i] >> 4);
        out[2 * i + 1] = nibble_digit(in[i] & 0x0F);
    }
    out[kImeiChars] = '\0';
}
