// SPDX-License-Identifier: Apache-2.0
// The PROXY protocol header (versions 1 and 2) that a TCP load balancer sends
// before a connection's own bytes, and the list of peers trusted to send one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>

/* ---- proxy_header.cpp: addresses */

// Room for the text of any address, IPv6 included, with its NUL.
constexpr size_t kProxyAddressTextMax = INET6_ADDRSTRLEN;
// The family of an address that was not given (the system's value for none):
// the socket's own addresses hold.
constexpr int kProxyNoFamily = 0;

struct ProxyAddress {
    int family = kProxyNoFamily;  // AF_INET, AF_INET6, or kProxyNoFamily when none was given
    uint8_t addr[16] = {};        // network byte order; an IPv4 address takes the first 4
    uint16_t port = 0;            // host byte order
};

// Writes the address as text ("192.0.2.7", "2001:db8::7") into out, which
// holds size bytes (kProxyAddressTextMax is always enough). Returns false,
// with out empty, for kProxyNoFamily or when out is too small.
bool proxy_address_text(const ProxyAddress &a, char *out, size_t size);
// Fills out as a socket address (for a name look-up or a comparison); returns
// its length, or 0 for kProxyNoFamily.
socklen_t proxy_address_to_sockaddr(const ProxyAddress &a, sockaddr_storage &out);
// The address and port of an AF_INET or AF_INET6 socket address. An IPv4
// address seen through an IPv6 socket (::ffff:a.b.c.d) comes out as IPv4.
// Returns false for other families.
bool proxy_address_from_sockaddr(const sockaddr *sa, ProxyAddress &out);

/* ---- proxy_header.cpp: header */

// Version 1 is one text line; the longest the protocol allows, CRLF included:
// "PROXY UNKNOWN <39-char IPv6> <39-char IPv6> 65535 65535\r\n".
constexpr size_t kProxyV1LineMax = 107;
// Version 2: a 16-byte fixed part (signature, version and command, family,
// length of the rest), then the address block, then optional TLVs.
constexpr size_t kProxyV2Fixed = 16;
// A header must fit in the smallest TCP segment every host accepts, so that
// a balancer can always send it at once. No sender goes beyond it; a longer
// one is refused instead of being waited for.
constexpr size_t kProxyHeaderMax = 536;
// The whole header is due this many seconds after the accept.
constexpr int kProxyHeaderTimeout = 5;

enum class ProxyStatus { need_more, complete, invalid };
enum class ProxyCommand { local, proxy };

struct ProxyHeader {
    size_t length = 0;  // bytes of the header: the tracker's own bytes follow them
    int version = 0;    // 1 or 2
    // local: the balancer's own connection (a health check).
    ProxyCommand command = ProxyCommand::local;
    // AF_INET or AF_INET6 when source and destination carry the tracker's
    // connection; kProxyNoFamily when the socket's own addresses hold: a LOCAL
    // command, a v1 UNKNOWN line, or a v2 family or transport this server
    // does not take addresses from (unspecified, UDP, UNIX).
    int family = kProxyNoFamily;
    ProxyAddress source, destination;
};

struct ProxyParse {
    ProxyStatus status = ProxyStatus::need_more;
    const char *reason = "";  // when invalid: a short static text saying why
    ProxyHeader header;       // when complete
};

// Reads a PROXY header from the first len bytes a connection received.
//   complete:  header.length bytes form a valid header; any bytes after them
//              are the client's own and were not looked at.
//   need_more: every one of the len bytes belongs to a header that has not
//              ended yet, so they may be taken off the socket; wait for more.
//   invalid:   the bytes can never begin a valid header, whatever follows
//              (reason says why); the connection must be closed. A line or a
//              length beyond the protocol's bounds is refused at once.
// Never reads past buf[len - 1] and never reads more than kProxyHeaderMax
// bytes, so a caller may hand in a buffer of that size; keeps no state.
ProxyParse proxy_header_parse(const uint8_t *buf, size_t len);

/* ---- proxy_header.cpp: trusted senders */

constexpr size_t kProxyFromMax = 64;  // entries in TRACKER_PROXY_FROM
constexpr const char kProxyFromDefault[] = "127.0.0.1/32";

struct ProxyNet {
    int family = kProxyNoFamily;  // AF_INET or AF_INET6
    uint8_t addr[16] = {};        // network byte order; bits past the prefix are zero
    unsigned prefix = 0;     // leading bits a peer must share: 0-32 or 0-128
};

struct ProxyFromList {
    ProxyNet nets[kProxyFromMax];
    size_t count = 0;
};

// Reads the value of TRACKER_PROXY_FROM: addresses and CIDR blocks
// ("10.0.0.0/8", "2001:db8::/32") separated by commas, blanks around an
// entry allowed. A null or empty text gives kProxyFromDefault. Returns false
// after writing a message naming the setting and the bad entry into err (a
// NUL-terminated text), for an unreadable entry, an empty one, a prefix too
// long for its family, bits set past the prefix, or too many entries.
bool proxy_from_parse(const char *text, ProxyFromList &out, char *err, size_t err_size);
// True when the peer's address lies in one of the blocks. An IPv4 block
// matches only IPv4 peers (an IPv4 address seen through an IPv6 socket
// counts as IPv4); an IPv6 block only IPv6 peers.
bool proxy_from_match(const ProxyFromList &list, const sockaddr *peer);
bool proxy_from_match(const ProxyFromList &list, const ProxyAddress &peer);
