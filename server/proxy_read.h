// SPDX-License-Identifier: Apache-2.0
// Taking a PROXY header off an accepted socket without ever blocking, and
// without taking a byte of what follows it.
#pragma once

#include "proxy_header.h"

#include <cstddef>
#include <cstdint>

// The header bytes taken off one socket so far.
struct ProxyProgress {
    uint8_t buf[kProxyHeaderMax];
    size_t have = 0;
};

enum class ProxyRead {
    waiting,   // the header has not ended; every byte that came is taken
    complete,  // out.header is whole; the connection's own bytes stay queued
    invalid,   // out.reason says why; the connection must be closed
    ended,     // the peer closed before a whole header
    failed,    // the socket failed; err holds errno
};

// Looks at what has come (MSG_PEEK), parses it behind the bytes taken before,
// and takes off the socket exactly the bytes that belong to the header: all
// of them while it is unfinished, so that the next wait sleeps until more
// arrives, and none past its end, so that the tracker's first bytes are still
// queued for whoever serves the connection. Never blocks (MSG_DONTWAIT).
ProxyRead proxy_read_step(int fd, ProxyProgress &progress, ProxyParse &out, int &err);
