// SPDX-License-Identifier: Apache-2.0
// TRACKER_LISTEN: the listening addresses read and checked before any socket
// is made, so a mistake stops the server with one line instead of leaving it
// half listening.
#include "listen_list.h"
#include "setting_list.h"

#include <algorithm>
#include <climits>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

bool is_wildcard(const ListenAddress &a)
{
    static const uint8_t zero[16] = {};
    return memcmp(a.addr, zero, a.family == AF_INET ? 4 : 16) == 0;
}

bool same(const ListenAddress &a, const ListenAddress &b)
{
    return a.family == b.family && memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

// True when a socket bound to a would keep one bound to b from listening on
// the same port: the same address, a wildcard of b's family, or the
// dual-stack wildcard, which holds every IPv4 address too.
bool covers(const ListenAddress &a, const ListenAddress &b)
{
    return same(a, b) || (a.family == b.family && is_wildcard(a)) || listen_dual_stack(a);
}

// Reads one entry of len characters at p into out; false for anything but a
// whole IPv4 or IPv6 address.
bool parse_entry(const char *p, size_t len, ListenAddress &out)
{
    char text[INET6_ADDRSTRLEN];
    if (len == 0 || len >= sizeof text)
        return false;
    memcpy(text, p, len);
    text[len] = '\0';
    out = ListenAddress{};
    if (inet_pton(AF_INET, text, out.addr) == 1)
        out.family = AF_INET;
    else if (inet_pton(AF_INET6, text, out.addr) == 1)
        out.family = AF_INET6;
    else
        return false;
    return inet_ntop(out.family, out.addr, out.text, sizeof out.text) != nullptr;
}

} // namespace

bool listen_dual_stack(const ListenAddress &a) { return a.family == AF_INET6 && is_wildcard(a); }

bool listen_parse(const char *text, ListenList &out, char *err, size_t err_size)
{
    out.count = 0;
    if (text == nullptr || *text == '\0')
        text = kListenDefault;
    for (const char *p = text; p != nullptr;) {
        const char *b, *e;
        p = setting_list_entry(p, b, e);
        const int shown = static_cast<int>(std::min<ptrdiff_t>(e - b, kListenEntryShown));
        if (b == e) {
            snprintf(err, err_size, "TRACKER_LISTEN has an empty entry");
            return false;
        }
        if (out.count == kListenMax) {
            snprintf(err, err_size, "TRACKER_LISTEN holds more than %zu entries", kListenMax);
            return false;
        }
        ListenAddress a;
        if (!parse_entry(b, static_cast<size_t>(e - b), a)) {
            snprintf(err, err_size,
                     "TRACKER_LISTEN entry \"%.*s\" is not an IPv4 or IPv6 address (the port is TRACKER_PORT)", shown,
                     b);
            return false;
        }
        if (a.family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr *>(a.addr))) {
            snprintf(err, err_size, "TRACKER_LISTEN entry \"%.*s\" is an IPv4 address: write it as one", shown, b);
            return false;
        }
        for (size_t i = 0; i < out.count; i++) {
            const ListenAddress &earlier = out.entries[i];
            if (covers(earlier, a) || covers(a, earlier)) {
                snprintf(err, err_size, "TRACKER_LISTEN entries \"%s\" and \"%s\" overlap", earlier.text, a.text);
                return false;
            }
        }
        out.entries[out.count++] = a;
    }
    return true;
}

socklen_t listen_sockaddr(const ListenAddress &a, int port, sockaddr_storage &out)
{
    memset(&out, 0, sizeof out);
    if (a.family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
        in6->sin6_family = AF_INET6;
        memcpy(&in6->sin6_addr, a.addr, sizeof in6->sin6_addr);
        in6->sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        return sizeof *in6;
    }
    auto *in = reinterpret_cast<sockaddr_in *>(&out);
    in->sin_family = AF_INET;
    memcpy(&in->sin_addr, a.addr, sizeof in->sin_addr);
    in->sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    return sizeof *in;
}

void listen_host_text(const ListenAddress &a, char *out, size_t size)
{
    snprintf(out, size, a.family == AF_INET6 ? "[%s]" : "%s", a.text);
}

int listen_backlog(long setting, long somaxconn)
{
    long cap = somaxconn > 0 && somaxconn <= INT_MAX ? somaxconn : SOMAXCONN;
    return static_cast<int>(setting == 0 || setting > cap ? cap : setting);
}

long listen_somaxconn()
{
    FILE *f = fopen("/proc/sys/net/core/somaxconn", "re");
    if (f == nullptr)
        return 0;
    long v = 0;
    if (fscanf(f, "%ld", &v) != 1)
        v = 0;
    fclose(f);
    return v;
}
