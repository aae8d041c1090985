// SPDX-License-Identifier: Apache-2.0
// The device's presence file (<IMEI>.presence): while a connection is logged
// in, it says since when, from which address and in which process, and the
// serving process holds a lock on it. The lock is what tells that the device
// is online: the kernel drops it the moment the process ends, however it
// ends, so a reader that finds the lock free knows the file describes a
// connection that is over.
#pragma once

#include "presence_record.h"

#include <cstddef>
#include <cstdint>

struct ProxyAddress;

struct Presence {
    int fd;                              // the published file, its lock held; -1 while none is
    uint16_t port;                       // the tracker's port; 0 when unknown
    char address[kPresenceAddressMax];   // the tracker's own address as text; empty when unknown
    bool failing;                        // a failure was said; said again only after a success
};

// No file published, no address known.
void presence_reset(Presence &p);
// The tracker's own address (from the socket, or from the PROXY header).
void presence_set_peer(Presence &p, const ProxyAddress &peer);
// The file's text for a connection logged in since `since` from the
// recorded address, served by pid. Returns its length.
size_t presence_format(const Presence &p, int64_t since, long pid, char *out, size_t size);
// At a login: the file of imei replaced by a new one that this process
// locks, written whole before it takes the name, so a reader never finds it
// unlocked or half written while the connection is live. A file published
// for another IMEI before is given up first. False after a line on standard
// error when it could not be published (said once until it succeeds).
bool presence_publish(Presence &p, const char *imei, int64_t now);
// The connection ends: the lock is given up; the file stays, with the last
// address and start, for whoever wants to know where the device was last.
void presence_withdraw(Presence &p);
