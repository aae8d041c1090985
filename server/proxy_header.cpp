// SPDX-License-Identifier: Apache-2.0
// The PROXY protocol header (versions 1 and 2) that a TCP load balancer sends
// before a connection's own bytes, and the list of peers trusted to send one.
#include "proxy_header.h"
#include "setting_list.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

/* ---- addresses */

// A run of bytes inside a text that is not NUL-terminated there.
struct Span {
    const char *p;
    size_t n;
};

// A decimal number of at most max, without sign, blanks or leading zeros (the
// protocol forbids them, so "010" cannot be read as octal by one side and as
// decimal by the other). Returns false for anything else.
static bool parse_decimal(Span s, unsigned max, unsigned &out)
{
    if (s.n == 0 || s.n > 5 || (s.n > 1 && s.p[0] == '0'))
        return false;
    unsigned v = 0;
    for (size_t i = 0; i < s.n; i++) {
        if (s.p[i] < '0' || s.p[i] > '9')
            return false;
        v = v * 10 + static_cast<unsigned>(s.p[i] - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

// Exactly four decimal numbers of 0 to 255 joined by single dots, without
// leading zeros: the one IPv4 form the protocol allows.
static bool parse_ipv4(Span s, uint8_t out[4])
{
    const char *p = s.p, *end = s.p + s.n;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (p == end || *p != '.')
                return false;
            p++;
        }
        const char *digits = p;
        while (p < end && *p != '.')
            p++;
        unsigned v = 0;
        if (!parse_decimal({digits, static_cast<size_t>(p - digits)}, 255, v))
            return false;
        out[part] = static_cast<uint8_t>(v);
    }
    return p == end;
}

// An address of the given family in text form; IPv6 in any form inet_pton
// reads (hexadecimal groups, one "::", a dotted IPv4 tail), without a zone.
static bool parse_address(Span s, int family, uint8_t out[16])
{
    if (family == AF_INET)
        return parse_ipv4(s, out);
    char text[kProxyAddressTextMax];
    if (s.n >= sizeof text)
        return false;
    memcpy(text, s.p, s.n);
    text[s.n] = '\0';
    return inet_pton(AF_INET6, text, out) == 1;
}

static size_t address_bytes(int family) { return family == AF_INET ? 4 : 16; }

bool proxy_address_text(const ProxyAddress &a, char *out, size_t size)
{
    if (size > 0)
        out[0] = '\0';
    if (a.family != AF_INET && a.family != AF_INET6)
        return false;
    if (inet_ntop(a.family, a.addr, out, static_cast<socklen_t>(size)) != nullptr)
        return true;
    if (size > 0)
        out[0] = '\0';
    return false;
}

socklen_t proxy_address_to_sockaddr(const ProxyAddress &a, sockaddr_storage &out)
{
    memset(&out, 0, sizeof out);
    if (a.family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&out);
        in->sin_family = AF_INET;
        in->sin_port = htons(a.port);
        memcpy(&in->sin_addr, a.addr, 4);
        return sizeof *in;
    }
    if (a.family == AF_INET6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(a.port);
        memcpy(&in6->sin6_addr, a.addr, 16);
        return sizeof *in6;
    }
    return 0;
}

bool proxy_address_from_sockaddr(const sockaddr *sa, ProxyAddress &out)
{
    out = ProxyAddress{};
    if (sa->sa_family == AF_INET) {
        const auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        out.family = AF_INET;
        memcpy(out.addr, &in->sin_addr, 4);
        out.port = ntohs(in->sin_port);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        out.port = ntohs(in6->sin6_port);
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            out.family = AF_INET;
            memcpy(out.addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            out.family = AF_INET6;
            memcpy(out.addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

/* ---- header */

static ProxyParse invalid(const char *reason)
{
    ProxyParse r;
    r.status = ProxyStatus::invalid;
    r.reason = reason;
    return r;
}

static ProxyParse complete(const ProxyHeader &header)
{
    ProxyParse r;
    r.status = ProxyStatus::complete;
    r.header = header;
    return r;
}

/* Version 1: one line of printable US-ASCII, at most 107 bytes with its CRLF,
 * fields separated by exactly one blank:
 *
 *   PROXY TCP4 192.0.2.7 198.51.100.1 56324 9000\r\n
 *   PROXY TCP6 2001:db8::7 2001:db8::1 56324 9000\r\n
 *   PROXY UNKNOWN[ anything]\r\n
 */
constexpr char kV1Prefix[] = "PROXY ";
constexpr size_t kV1PrefixLen = sizeof kV1Prefix - 1;
constexpr size_t kV1FieldsMax = 5;  // protocol, source, destination, source port, destination port

// Splits [p, end) at single blanks into at most max fields; returns their
// number, or max + 1 when there are more (the first max are filled). Two
// blanks in a row, or one at either end, give an empty field.
static size_t split_fields(const char *p, const char *end, Span *fields, size_t max)
{
    size_t count = 0;
    for (;;) {
        const char *q = std::find(p, end, ' ');
        if (count == max)
            return max + 1;
        fields[count++] = {p, static_cast<size_t>(q - p)};
        if (q == end)
            return count;
        p = q + 1;
    }
}

static bool span_is(Span s, const char *text) { return s.n == strlen(text) && memcmp(s.p, text, s.n) == 0; }

static ProxyParse parse_v1(const uint8_t *buf, size_t len)
{
    if (memcmp(buf, kV1Prefix, std::min(len, kV1PrefixLen)) != 0)
        return invalid("no PROXY header");
    // Nothing is decoded before the CRLF has come, but a byte that can never
    // be part of the line is refused at once.
    size_t cr = 0;
    bool ended = false;
    for (size_t i = 0; i < std::min(len, kProxyV1LineMax) && !ended; i++) {
        if (buf[i] == '\r') {
            if (i + 2 > kProxyV1LineMax)
                return invalid("v1 line longer than 107 bytes");
            if (i + 1 == len)
                return ProxyParse{};
            if (buf[i + 1] != '\n')
                return invalid("v1 line has a CR without LF");
            cr = i;
            ended = true;
        } else if (buf[i] == '\n') {
            return invalid("v1 line ends without CR");
        } else if (buf[i] < 0x20 || buf[i] > 0x7E) {
            return invalid("v1 line holds a byte that is not printable text");
        }
    }
    if (!ended)
        return len >= kProxyV1LineMax ? invalid("v1 line longer than 107 bytes") : ProxyParse{};

    const char *line = reinterpret_cast<const char *>(buf);
    Span fields[kV1FieldsMax];
    size_t count = split_fields(line + kV1PrefixLen, line + cr, fields, kV1FieldsMax);
    ProxyHeader h;
    h.length = cr + 2;
    h.version = 1;
    h.command = ProxyCommand::proxy;
    // Whatever follows UNKNOWN up to the CRLF is to be ignored.
    if (span_is(fields[0], "UNKNOWN"))
        return complete(h);
    if (span_is(fields[0], "TCP4"))
        h.family = AF_INET;
    else if (span_is(fields[0], "TCP6"))
        h.family = AF_INET6;
    else
        return invalid("v1 protocol is not TCP4, TCP6 or UNKNOWN");
    if (count != kV1FieldsMax)
        return invalid("v1 line does not hold two addresses and two ports");
    unsigned source_port = 0, destination_port = 0;
    if (!parse_address(fields[1], h.family, h.source.addr) ||
        !parse_address(fields[2], h.family, h.destination.addr))
        return invalid("v1 address is not a valid address of its family");
    if (!parse_decimal(fields[3], 65535, source_port) || !parse_decimal(fields[4], 65535, destination_port))
        return invalid("v1 port is not a number from 0 to 65535");
    h.source.family = h.destination.family = h.family;
    h.source.port = static_cast<uint16_t>(source_port);
    h.destination.port = static_cast<uint16_t>(destination_port);
    return complete(h);
}

/* Version 2: a fixed 16-byte part, then len bytes (the address block and any
 * TLVs, which are skipped unread):
 *
 *    0                   12       13       14       16
 *   +--------------------+--------+--------+--------+----------------------+
 *   | signature          |ver|cmd |fam|prot| len    | addresses, TLVs ...  |
 *   | 0D 0A 0D 0A 00 0D  | 2 | 0/1| 0-3|0-2| high   | len bytes            |
 *   | 0A 51 55 49 54 0A  |        |        | first  |                      |
 *   +--------------------+--------+--------+--------+----------------------+
 *
 * Address block of TCP over IPv4 (fam|prot 0x11): source 4, destination 4,
 * source port 2, destination port 2 bytes; over IPv6 (0x21): 16, 16, 2, 2.
 * All numbers high byte first.
 */
constexpr uint8_t kV2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr unsigned kV2Version = 2;
constexpr unsigned kV2Local = 0x0, kV2Proxy = 0x1;
constexpr unsigned kV2FamilyMax = 0x3, kV2TransportMax = 0x2;  // UNIX; DGRAM
constexpr uint8_t kV2TcpIpv4 = 0x11, kV2TcpIpv6 = 0x21;
constexpr size_t kV2Ipv4Block = 12, kV2Ipv6Block = 36;

static void read_v2_addresses(const uint8_t *block, int family, ProxyHeader &h)
{
    size_t n = address_bytes(family);
    h.family = h.source.family = h.destination.family = family;
    memcpy(h.source.addr, block, n);
    memcpy(h.destination.addr, block + n, n);
    h.source.port = static_cast<uint16_t>(block[2 * n] << 8 | block[2 * n + 1]);
    h.destination.port = static_cast<uint16_t>(block[2 * n + 2] << 8 | block[2 * n + 3]);
}

static ProxyParse parse_v2(const uint8_t *buf, size_t len)
{
    // Each part is judged as soon as it has come, so a bad header is refused
    // without waiting for the rest.
    if (memcmp(buf, kV2Signature, std::min(len, sizeof kV2Signature)) != 0)
        return invalid("no PROXY header");
    if (len <= 12)
        return ProxyParse{};
    unsigned command = buf[12] & 0x0F;
    if (buf[12] >> 4 != kV2Version)
        return invalid("v2 version is not 2");
    if (command != kV2Local && command != kV2Proxy)
        return invalid("v2 command is neither LOCAL nor PROXY");
    if (len <= 13)
        return ProxyParse{};
    uint8_t family = buf[13];
    if (family >> 4 > kV2FamilyMax || (family & 0x0F) > kV2TransportMax)
        return invalid("v2 address family or transport is unknown");
    if (len < kProxyV2Fixed)
        return ProxyParse{};
    size_t rest = static_cast<size_t>(buf[14] << 8 | buf[15]);
    if (kProxyV2Fixed + rest > kProxyHeaderMax)
        return invalid("v2 header longer than 536 bytes");
    bool proxy = command == kV2Proxy;
    if (proxy && ((family == kV2TcpIpv4 && rest < kV2Ipv4Block) || (family == kV2TcpIpv6 && rest < kV2Ipv6Block)))
        return invalid("v2 address block shorter than its family's addresses");
    if (len < kProxyV2Fixed + rest)
        return ProxyParse{};

    ProxyHeader h;
    h.length = kProxyV2Fixed + rest;
    h.version = 2;
    h.command = proxy ? ProxyCommand::proxy : ProxyCommand::local;
    // LOCAL ignores the block whatever it holds; of the rest, only TCP gives
    // addresses, and every other valid family falls back to the socket's own.
    if (proxy && family == kV2TcpIpv4)
        read_v2_addresses(buf + kProxyV2Fixed, AF_INET, h);
    else if (proxy && family == kV2TcpIpv6)
        read_v2_addresses(buf + kProxyV2Fixed, AF_INET6, h);
    return complete(h);
}

ProxyParse proxy_header_parse(const uint8_t *buf, size_t len)
{
    if (len == 0)
        return ProxyParse{};
    // The two versions differ in their first byte already.
    if (buf[0] == static_cast<uint8_t>(kV1Prefix[0]))
        return parse_v1(buf, std::min(len, kProxyHeaderMax));
    if (buf[0] == kV2Signature[0])
        return parse_v2(buf, std::min(len, kProxyHeaderMax));
    return invalid("no PROXY header");
}

/* ---- trusted senders */

constexpr int kEntryShown = 64;  // characters of a bad entry quoted in a message


// True when a and b agree in their first bits bits.
static bool same_prefix(const uint8_t *a, const uint8_t *b, unsigned bits)
{
    size_t whole = bits / 8;
    if (memcmp(a, b, whole) != 0)
        return false;
    unsigned rest = bits % 8;
    uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return rest == 0 || ((a[whole] ^ b[whole]) & mask) == 0;
}

// One entry: an address, or an address, '/' and a prefix length. Returns
// null, or what is wrong with it.
static const char *parse_net(Span s, ProxyNet &net)
{
    const char *slash = std::find(s.p, s.p + s.n, '/');
    Span address = {s.p, static_cast<size_t>(slash - s.p)};
    net.family = std::find(address.p, address.p + address.n, ':') != address.p + address.n ? AF_INET6 : AF_INET;
    if (!parse_address(address, net.family, net.addr))
        return "is not an IPv4 or IPv6 address or CIDR block";
    unsigned bits = static_cast<unsigned>(address_bytes(net.family) * 8);
    net.prefix = bits;
    if (slash != s.p + s.n) {
        Span length = {slash + 1, static_cast<size_t>(s.p + s.n - slash - 1)};
        if (!parse_decimal(length, bits, net.prefix))
            return net.family == AF_INET ? "needs a prefix length from 0 to 32"
                                         : "needs a prefix length from 0 to 128";
    }
    ProxyNet masked = net;
    for (unsigned bit = net.prefix; bit < bits; bit++)
        masked.addr[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    if (memcmp(masked.addr, net.addr, sizeof net.addr) != 0)
        return "has bits set past its prefix length";
    return nullptr;
}

bool proxy_from_parse(const char *text, ProxyFromList &out, char *err, size_t err_size)
{
    out.count = 0;
    if (text == nullptr || *text == '\0')
        text = kProxyFromDefault;
    for (const char *p = text; p != nullptr;) {
        const char *b, *e;
        p = setting_list_entry(p, b, e);
        if (b == e) {
            snprintf(err, err_size, "TRACKER_PROXY_FROM has an empty entry");
            return false;
        }
        if (out.count == kProxyFromMax) {
            snprintf(err, err_size, "TRACKER_PROXY_FROM holds more than %zu entries", kProxyFromMax);
            return false;
        }
        ProxyNet net;
        if (const char *why = parse_net({b, static_cast<size_t>(e - b)}, net)) {
            snprintf(err, err_size, "TRACKER_PROXY_FROM entry \"%.*s\" %s",
                     static_cast<int>(std::min<ptrdiff_t>(e - b, kEntryShown)), b, why);
            return false;
        }
        out.nets[out.count++] = net;
    }
    return true;
}

bool proxy_from_match(const ProxyFromList &list, const sockaddr *peer)
{
    ProxyAddress a;
    return proxy_address_from_sockaddr(peer, a) && proxy_from_match(list, a);
}

bool proxy_from_match(const ProxyFromList &list, const ProxyAddress &peer)
{
    for (size_t i = 0; i < list.count; i++)
        if (list.nets[i].family == peer.family && same_prefix(list.nets[i].addr, peer.addr, list.nets[i].prefix))
            return true;
    return false;
}
