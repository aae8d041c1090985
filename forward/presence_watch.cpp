// SPDX-License-Identifier: Apache-2.0
// Reading the server's presence files and writing presence messages.
#include "presence_watch.h"

#include "device_names.h"
#include "utc_stamp.h"
#include "json_text.h"
#include "presence_record.h"
#include "report_line.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns a device's presence file into a small look at its state, and such a state into JSON text.
// A file name is matched first and yields the IMEI, from which presence_read builds the path
// again, relative to the working folder. Being online comes from the lock, the login time and peer
// from the file's text. Nothing is kept between calls.
bool presence_file_name(const char *name, char *imei)
{
    device_file_kind kind;
    return device_file_of(name, imei, kind) && kind == device_file_kind::presence;
}

presence_look presence_read(const char *imei)
{
    presence_look look;
    std::string path = std::string(imei) + device_file_suffix(device_file_kind::presence);
    // O_NONBLOCK keeps a FIFO of this name from blocking the open; the fstat below then turns away
    // whatever is no regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return look;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return look;
    }
    look.exists = true;
    look.online = presence_held(fd);
    char buf[kPresenceTextMax];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    // An empty or unreadable file still reports exists and online, with since 0 and no peer.
    if (n <= 0)
        return look;
    presence_record rec;
    presence_parse(buf, static_cast<size_t>(n), rec);
    look.since = rec.since;
    std::string address = rec.address;
    if (!address.empty()) {
        // Brackets keep the port apart: 2001:db8::1 and 40001 give [2001:db8::1]:40001.
        bool v6 = address.find(':') != std::string::npos;
        look.peer = (v6 ? "[" + address + "]" : address) + ":" + std::to_string(rec.port);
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
