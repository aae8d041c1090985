// SPDX-License-Identifier: Apache-2.0
// Presence out: which trackers this gateway serves now, as the server states
// it in <IMEI>.presence (a process holds the file's lock exactly while its
// connection is logged in), and the retained JSON message for
// <prefix>/<IMEI>/presence that says so fleet-wide.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>


// True when name is "<16 upper-case hex digits>.presence"; imei (17
// characters with the NUL) is then filled.
bool presence_file_name(const char *name, char *imei);

struct presence_look {
    bool exists = false;
    bool online = false;     // the server's lock is held
    int64_t since = 0;       // the login's Unix time, from the file
    std::string peer;        // "address:port" ("[address]:port" for IPv6); empty when unknown
};

// Reads <IMEI>.presence and tests its lock without taking it.
presence_look presence_read(const char *imei);

// {"online":true,"gateway":"gw1","since":1714979289,"peer":"203.0.113.7:40001"}
std::string presence_json(bool online, const std::string &gateway, int64_t since, const std::string &peer);

// What this gateway knows of one device.
struct device_presence {
    bool online = false;        // served here, as last looked at
    int64_t since = 0;          // online: its login; offline: when the end was seen
    std::string peer;
    bool published = true;      // the broker has been told the state above (or nothing is to be told)
    // The latest retained message on its topic, from whichever gateway.
    bool heard = false;
    bool heard_online = false;
    std::string heard_gateway;
    int64_t heard_since = 0;
};

using presence_table = std::unordered_map<std::string, device_presence>;

// Whether the end of the device's connection here should be published: not
// when another gateway has since said it serves the device (that message
// is the one consumers must keep).
bool presence_offline_wanted(const device_presence &d, const std::string &gateway);
