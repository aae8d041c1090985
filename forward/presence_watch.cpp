// SPDX-License-Identifier: Apache-2.0
// Reading the server's presence files and writing presence messages.
#include "presence_watch.h"

#include "device_names.h"
#include "utc_stamp.h"
#include "json_text.h"
#include "report_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPresenceFileMax = 512;
constexpr size_t kAddressMax = 64;

} // namespace

bool presence_file_name(const char *name, char *imei)
{
    device_file_kind kind;
    return device_file_of(name, imei, kind) && kind == device_file_kind::presence;
}

presence_look presence_read(const char *imei)
{
    presence_look look;
    std::string path = std::string(imei) + device_file_suffix(device_file_kind::presence);
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return look;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return look;
    }
    look.exists = true;
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // The server's lock is an open-file-description lock: testing it with
    // F_OFD_GETLK takes nothing.
    if (fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK)
        look.online = true;
    char buf[kPresenceFileMax];
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    close(fd);
    if (n <= 0)
        return look;
    buf[n] = '\0';
    std::string address;
    unsigned long port = 0;
    for (char *line = buf; line != nullptr && *line != '\0';) {
        char *end = strchr(line, '\n');
        if (end != nullptr)
            *end = '\0';
        if (strncmp(line, "since=", 6) == 0) {
            int64_t t = 0;
            if (stamp_time(line + 6, strlen(line + 6), t))
                look.since = t;
        } else if (strncmp(line, "address=", 8) == 0) {
            // Only the characters of an address's text form pass on.
            const char *a = line + 8;
            bool ok = strlen(a) <= kAddressMax;
            for (const char *c = a; ok && *c != '\0'; c++)
                ok = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f') || (*c >= 'A' && *c <= 'F') || *c == '.' ||
                     *c == ':';
            if (ok)
                address = a;
        } else if (strncmp(line, "port=", 5) == 0) {
            char *stop = nullptr;
            port = strtoul(line + 5, &stop, 10);
            if (stop == line + 5 || *stop != '\0' || port > 65535)
                port = 0;
        }
        line = end != nullptr ? end + 1 : nullptr;
    }
    if (!address.empty()) {
        bool v6 = address.find(':') != std::string::npos;
        look.peer = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
    }
    return look;
}

std::string presence_json(bool online, const std::string &gateway, int64_t since, const std::string &peer)
{
    std::string out = online ? "{\"online\":true,\"gateway\":" : "{\"online\":false,\"gateway\":";
    json_append_string(out, gateway.data(), gateway.size());
    char number[32];
    snprintf(number, sizeof number, ",\"since\":%" PRId64, since);
    out += number;
    out += ",\"peer\":";
    if (peer.empty())
        out += "null";
    else
        json_append_string(out, peer.data(), peer.size());
    out += '}';
    return out;
}

bool presence_offline_wanted(const device_presence &d, const std::string &gateway)
{
    return !(d.heard && d.heard_online && d.heard_gateway != gateway);
}
