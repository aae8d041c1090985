// SPDX-License-Identifier: Apache-2.0
// The addresses the server listens on (TRACKER_LISTEN).
//
// Entries are bare IPv4 or IPv6 addresses separated by commas; the port is
// TRACKER_PORT for every one of them, so an entry never carries a port and
// IPv6 needs no brackets. "::" listens on IPv6 and IPv4 alike: its socket
// takes IPv4 connections as IPv4-mapped addresses, which the accept path
// shows and counts as plain IPv4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

constexpr size_t kListenMax = 16;  // entries in TRACKER_LISTEN
constexpr const char kListenDefault[] = "0.0.0.0";
// Longest entry quoted back in a message; entries longer than any address
// are cut there.
constexpr int kListenEntryShown = 64;

struct ListenAddress {
    int family = AF_INET;                 // AF_INET or AF_INET6
    uint8_t addr[16] = {};                // network byte order; an IPv4 address takes the first 4
    char text[INET6_ADDRSTRLEN] = {};     // the address's usual form: "0.0.0.0", "::", "2001:db8::7"
};

struct ListenList {
    ListenAddress entries[kListenMax];
    size_t count = 0;
};

// Reads the value of TRACKER_LISTEN; a null or empty text gives
// kListenDefault. Blanks around an entry are allowed. Returns false after
// writing one line naming the setting and the bad entry into err (a
// NUL-terminated text): an empty entry, one that is no IPv4 or IPv6 address
// (a port or brackets included), an IPv4 address in IPv6 form, one that a
// wildcard entry or an earlier equal entry covers already (the kernel would
// refuse the second socket), or more than kListenMax entries.
bool listen_parse(const char *text, ListenList &out, char *err, size_t err_size);

// True when the entry is the IPv6 wildcard "::", whose socket also takes
// IPv4 connections.
bool listen_dual_stack(const ListenAddress &a);

// The socket address of an entry at port; returns its length.
socklen_t listen_sockaddr(const ListenAddress &a, int port, sockaddr_storage &out);

// The entry as the failure lines show it before ":port": IPv6 in brackets,
// so that its own colons do not run into the port's.
void listen_host_text(const ListenAddress &a, char *out, size_t size);

// The backlog asked of listen(): the setting (0 = as many as the kernel
// allows), capped by the kernel's net.core.somaxconn when known.
int listen_backlog(long setting, long somaxconn);

// The kernel's cap on a listen backlog, or 0 when it cannot be read.
long listen_somaxconn();
