// SPDX-License-Identifier: Apache-2.0
// The presence file, <IMEI>.presence: while a connection is logged in, the
// process serving it holds an open-file-description lock on the file, whose
// text tells since when and from where:
//
//   since=2024-05-06T07:08:09Z
//   address=192.0.2.7
//   port=40112
//   pid=1234
//
// Written by the server, read by the fleet view, the forwarder and the web
// view; a reader tests the lock without taking it.
#pragma once

#include <cstddef>
#include <cstdint>

// The whole file: a few short lines.
constexpr size_t kPresenceTextMax = 256;
// An address's text with its NUL: INET6_ADDRSTRLEN.
constexpr size_t kPresenceAddressMax = 46;

struct presence_record {
    int64_t since = 0;                           // 0: none or unreadable
    char address[kPresenceAddressMax] = {};     // "": none, or not an address's characters
    unsigned port = 0;                           // 0: none or out of range
    long pid = 0;                                // 0: none
};

// Writes the file's text into out[0, size), NUL-terminated; returns its
// length (cut short when it does not fit).
size_t presence_write(char *out, size_t size, int64_t since, const char *address, unsigned port, long pid);

// Reads the text s[0, len) into out; lines it does not know, and values that
// are not what the server writes, are passed over.
void presence_parse(const char *s, size_t len, presence_record &out);

// True when a process holds the lock of the presence file open at fd, which
// is tested without being taken.
bool presence_held(int fd);
