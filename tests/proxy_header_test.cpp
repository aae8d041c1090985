// SPDX-License-Identifier: Apache-2.0
// The PROXY header parser over tables of valid and invalid headers, cut at
// every length, and the list of trusted senders with its matcher.
#include "proxy_header.h"
#include "proxy_read.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

// The length is given because the fifth byte is zero; built from the literal alone, the string
// would stop after four bytes.
const Bytes kSignature("\x0D\x0A\x0D\x0A\x00\x0D\x0A\x51\x55\x49\x54\x0A", 12);
// What a tracker sends first: the start of its login packet.
const Bytes kTrackerBytes("\x78\x78\x11\x01\x01\x23\x45\x67", 8);

// A version 2 header: signature, version and command, family and transport,
// the length field as given, then the block.
Bytes v2_with_length(uint8_t ver_cmd, uint8_t family, uint16_t length, const Bytes &block)
{
    // The length goes out high byte first, so 521 becomes 02 09. It is taken as given and may
    // disagree with the block, which lets a test announce more than it sends.
    return kSignature + static_cast<char>(ver_cmd) + static_cast<char>(family) + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xFF) + block;
}

Bytes v2(uint8_t ver_cmd, uint8_t family, const Bytes &block)
{
    // The ordinary case: the length field states the true size of the block.
    return v2_with_length(ver_cmd, family, static_cast<uint16_t>(block.size()), block);
}

Bytes address_bytes(int family, const char *text)
{
    uint8_t out[16];
    // A mistyped address in a table is reported here by its text, instead of showing up later as a
    // puzzling parser result.
    EXPECT_EQ(inet_pton(family, text, out), 1) << text;
    return Bytes(reinterpret_cast<const char *>(out), family == AF_INET ? 4 : 16);
}

// High byte first, so 9000 (0x2328) becomes 23 28. The braces pick the constructor that takes a
// list of characters; round brackets would mean a count and a fill character.
Bytes port_bytes(uint16_t port) { return Bytes{static_cast<char>(port >> 8), static_cast<char>(port & 0xFF)}; }

// The order is both addresses, then both ports: 4 + 4 + 2 + 2 = 12 bytes.
Bytes block4(const char *source, const char *destination, uint16_t sport, uint16_t dport)
{
    return address_bytes(AF_INET, source) + address_bytes(AF_INET, destination) + port_bytes(sport) +
           port_bytes(dport);
}

// The same order with 16-byte addresses: 16 + 16 + 2 + 2 = 36 bytes.
Bytes block6(const char *source, const char *destination, uint16_t sport, uint16_t dport)
{
    return address_bytes(AF_INET6, source) + address_bytes(AF_INET6, destination) + port_bytes(sport) +
           port_bytes(dport);
}

// A TLV of the given type with n value bytes.
Bytes tlv(uint8_t type, size_t n)
{
    // One type byte, two length bytes with the high one first, then the value, so 3 + n bytes in
    // all. The length does not count its own three-byte head.
    return Bytes{static_cast<char>(type), static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} + Bytes(n, 'x');
}

// Parses exactly these bytes from a buffer of their size, so that the
// sanitizer build catches any read past the end.
ProxyParse parse(const Bytes &bytes)
{
    std::vector<uint8_t> exact(bytes.begin(), bytes.end());
    // For an empty input the size is 0 and data() may be a null pointer, so the parser must decide
    // on the size before it looks at a byte.
    return proxy_header_parse(exact.data(), exact.size());
}

std::string text_of(const ProxyAddress &a)
{
    char text[kProxyAddressTextMax];
    // An address without a family has no text, so "-" stands for it. The tables can then state the
    // expected text for rows with and without addresses alike.
    return proxy_address_text(a, text, sizeof text) ? text : "-";
}

std::string status_name(ProxyStatus s)
{
    // Comparing names instead of enum values makes a failed test print a readable word.
    return s == ProxyStatus::complete ? "complete" : s == ProxyStatus::need_more ? "need_more" : "invalid";
}

// Eight groups of four digits and seven colons make 39 characters, the longest plain IPv6 text.
// The length limits in the tables are built from it.
const std::string kLongest6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// One valid header with what the parser must report for it. Rows without a family expect "-" and
// port 0 on both sides, even where the header carried an address block.
struct Valid {
    const char *what;
    Bytes bytes;
    int version;
    ProxyCommand command;
    int family;  // kProxyNoFamily: the socket's own addresses hold
    const char *source;
    uint16_t source_port;
    const char *destination;
    uint16_t destination_port;
};

// Four tests walk through this table: as it stands, with bytes after it, cut short, and with
// single bytes changed. A new row is therefore covered in all of these ways.
const std::vector<Valid> &valid_headers()
{
    // The stated sizes add up as follows. The longest TCP6 line is 11 + 39 + 1 + 39 + 1 + 5 + 1 +
    // 5 + 2 = 104 bytes, and "UNKNOWN" in place of "TCP6" makes it 107. The largest v2 header is
    // 16 fixed bytes, 12 of addresses and a TLV of 3 + 505, which makes 536.
    static const std::vector<Valid> table = {
        {"v1 TCP4, the protocol's own example", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\n", 1,
         ProxyCommand::proxy, AF_INET, "192.168.0.1", 56324, "192.168.0.11", 443},
        {"v1 TCP4 at the bounds of every number", "PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n", 1,
         ProxyCommand::proxy, AF_INET, "255.255.255.255", 65535, "0.0.0.0", 0},
        {"v1 TCP6 in short form", "PROXY TCP6 2001:db8::7 2001:DB8::1 1 9000\r\n", 1, ProxyCommand::proxy,
         AF_INET6, "2001:db8::7", 1, "2001:db8::1", 9000},
        {"v1 TCP6 at 104 bytes, the longest TCP line",
         "PROXY TCP6 " + kLongest6 + " " + kLongest6 + " 65535 65535\r\n", 1, ProxyCommand::proxy, AF_INET6,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535},
        {"v1 TCP6 of an IPv4 client through a dual-stack balancer",
         "PROXY TCP6 ::ffff:192.0.2.7 ::1 40000 9000\r\n", 1, ProxyCommand::proxy, AF_INET6, "::ffff:192.0.2.7",
         40000, "::1", 9000},
        {"v1 UNKNOWN, short form", "PROXY UNKNOWN\r\n", 1, ProxyCommand::proxy, kProxyNoFamily, "-", 0, "-", 0},
        {"v1 UNKNOWN with its optional fields, 107 bytes",
         "PROXY UNKNOWN " + kLongest6 + " " + kLongest6 + " 65535 65535\r\n", 1, ProxyCommand::proxy, kProxyNoFamily,
         "-", 0, "-", 0},
        {"v2 PROXY TCP over IPv4", v2(0x21, 0x11, block4("127.0.0.2", "127.0.0.1", 51234, 9000)), 2,
         ProxyCommand::proxy, AF_INET, "127.0.0.2", 51234, "127.0.0.1", 9000},
        {"v2 PROXY TCP over IPv6", v2(0x21, 0x21, block6("2001:db8::7", "2001:db8::1", 65535, 0)), 2,
         ProxyCommand::proxy, AF_INET6, "2001:db8::7", 65535, "2001:db8::1", 0},
        {"v2 PROXY TCP over IPv4 with TLVs after the addresses",
         v2(0x21, 0x11, block4("10.1.2.3", "10.0.0.1", 1000, 9000) + tlv(0x04, 3) + tlv(0x05, 16)), 2,
         ProxyCommand::proxy, AF_INET, "10.1.2.3", 1000, "10.0.0.1", 9000},
        {"v2 PROXY at 536 bytes, the most a header may take",
         v2(0x21, 0x11, block4("10.1.2.3", "10.0.0.1", 1000, 9000) + tlv(0x04, 505)), 2, ProxyCommand::proxy,
         AF_INET, "10.1.2.3", 1000, "10.0.0.1", 9000},
        {"v2 LOCAL, a balancer's health check", v2(0x20, 0x00, ""), 2, ProxyCommand::local, kProxyNoFamily, "-", 0,
         "-", 0},
        {"v2 LOCAL with an address block, which it ignores",
         v2(0x20, 0x11, block4("192.0.2.7", "192.0.2.1", 1, 2)), 2, ProxyCommand::local, kProxyNoFamily, "-", 0, "-",
         0},
        {"v2 LOCAL whose block is too short for its family", v2(0x20, 0x21, Bytes(4, '\0')), 2,
         ProxyCommand::local, kProxyNoFamily, "-", 0, "-", 0},
        {"v2 PROXY of an unspecified family", v2(0x21, 0x00, ""), 2, ProxyCommand::proxy, kProxyNoFamily, "-", 0, "-",
         0},
        {"v2 PROXY over UNIX stream sockets: the socket's own addresses hold", v2(0x21, 0x31, Bytes(216, 'u')), 2,
         ProxyCommand::proxy, kProxyNoFamily, "-", 0, "-", 0},
        {"v2 PROXY of UDP over IPv4: the socket's own addresses hold",
         v2(0x21, 0x12, block4("192.0.2.7", "192.0.2.1", 1, 2)), 2, ProxyCommand::proxy, kProxyNoFamily, "-", 0, "-",
         0},
    };
    return table;
}

void expect_header(const Valid &v, const ProxyParse &r)
{
    // A failed assertion leaves this helper but not the test that called it, so the remaining rows
    // are still tried.
    ASSERT_EQ(status_name(r.status), "complete") << r.reason;
    EXPECT_STREQ(r.reason, "");
    // The length tells the caller how many bytes belong to the header. It has to be exact, since
    // the tracker's first packet begins right behind it.
    EXPECT_EQ(r.header.length, v.bytes.size());
    EXPECT_EQ(r.header.version, v.version);
    EXPECT_EQ(r.header.command, v.command);
    EXPECT_EQ(r.header.family, v.family);
    // Addresses are compared as text written anew from the parsed bytes, so 2001:DB8::1 in a
    // header is expected back as 2001:db8::1.
    EXPECT_EQ(text_of(r.header.source), v.source);
    EXPECT_EQ(r.header.source.port, v.source_port);
    EXPECT_EQ(text_of(r.header.destination), v.destination);
    EXPECT_EQ(r.header.destination.port, v.destination_port);
}

TEST(ProxyHeader, ReadsEveryValidHeaderWithItsAddressesAndLength)
{
    for (const Valid &v : valid_headers()) {
        SCOPED_TRACE(v.what);
        expect_header(v, parse(v.bytes));
    }
}

TEST(ProxyHeader, LeavesTheTrackersBytesAfterTheHeaderUnread)
{
    for (const Valid &v : valid_headers()) {
        SCOPED_TRACE(v.what);
        // The parser gets more bytes than the header has and must still report the header's own
        // length, not the size of the buffer.
        expect_header(v, parse(v.bytes + kTrackerBytes));
        // Bytes after the header that look like another header change nothing.
        expect_header(v, parse(v.bytes + "PROXY UNKNOWN\r\n"));
    }
}

// The counterpart of the refusal tests: a header that may still become valid must not be refused
// early. The cuts run from no bytes at all to one byte short, so they include a line that ends in
// CR with its LF still to come.
TEST(ProxyHeader, WaitsForMoreAtEveryLengthShortOfAValidHeader)
{
    for (const Valid &v : valid_headers())
        for (size_t n = 0; n < v.bytes.size(); n++) {
            ProxyParse r = parse(v.bytes.substr(0, n));
            ASSERT_EQ(status_name(r.status), "need_more") << v.what << ", cut to " << n << " bytes: " << r.reason;
        }
}

// The expected reason is left out here, as the test using this table just asks that there is one.
// Exact reasons are compared in the test of early refusals.
struct Invalid {
    const char *why;
    Bytes bytes;
};

const std::vector<Invalid> &invalid_headers()
{
    // Sizes sit right at the limits: 14 + 93 bytes reach 107 without a CRLF, 14 + 92 + 2 make a
    // line of 108, and a v2 length of 521 with 16 fixed bytes makes 537. The row with a zero byte
    // gives its length, 48, since the literal would otherwise end at that byte.
    static const std::vector<Invalid> table = {
        // A tracker that talks straight to a gateway which expects headers.
        {"a tracker's login packet", kTrackerBytes},
        {"another protocol's text", "GET / HTTP/1.1\r\n"},
        {"lower case keyword", "proxy TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"},
        {"two blanks after PROXY", "PROXY  TCP4 192.168.0.1 192.168.0.11 56324 443\r\n"},
        {"a tab for a blank", "PROXY\tTCP4 192.168.0.1 192.168.0.11 56324 443\r\n"},
        {"unknown protocol", "PROXY TCP5 192.168.0.1 192.168.0.11 56324 443\r\n"},
        {"UNKNOWN run into more letters", "PROXY UNKNOWNX\r\n"},
        {"nothing after PROXY", "PROXY \r\n"},
        {"LF alone ends the line", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\n"},
        {"CR alone ends the line", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\rGET"},
        {"CR twice", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443\r\r\n"},
        {"no CRLF in the first 107 bytes", "PROXY UNKNOWN " + Bytes(93, 'a')},
        {"CRLF one byte too late: a 108-byte line", "PROXY UNKNOWN " + Bytes(92, 'a') + "\r\n"},
        {"a control byte in the line", Bytes("PROXY TCP4 192.168.0.1\0 192.168.0.11 56324 443\r\n", 48)},
        {"a byte beyond US-ASCII in the line", "PROXY UNKNOWN \xC3\xA9\r\n"},
        {"a field missing", "PROXY TCP4 192.168.0.1 192.168.0.11 56324\r\n"},
        {"a field too many", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443 1\r\n"},
        {"a blank before the CRLF", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 443 \r\n"},
        {"two blanks between fields", "PROXY TCP4 192.168.0.1  192.168.0.11 56324 443\r\n"},
        {"IPv4 number above 255", "PROXY TCP4 192.168.0.256 192.168.0.11 56324 443\r\n"},
        {"IPv4 number with a leading zero", "PROXY TCP4 192.168.0.01 192.168.0.11 56324 443\r\n"},
        {"IPv4 of three numbers", "PROXY TCP4 192.168.1 192.168.0.11 56324 443\r\n"},
        {"IPv4 of five numbers", "PROXY TCP4 192.168.0.1.1 192.168.0.11 56324 443\r\n"},
        {"IPv4 with an empty number", "PROXY TCP4 192..0.1 192.168.0.11 56324 443\r\n"},
        {"IPv4 number with a sign", "PROXY TCP4 +192.168.0.1 192.168.0.11 56324 443\r\n"},
        {"IPv4 in hexadecimal", "PROXY TCP4 0xc0.168.0.1 192.168.0.11 56324 443\r\n"},
        {"IPv6 address under TCP4", "PROXY TCP4 2001:db8::7 192.168.0.11 56324 443\r\n"},
        {"IPv4 address under TCP6", "PROXY TCP6 192.168.0.1 2001:db8::1 56324 443\r\n"},
        {"IPv6 with a letter beyond f", "PROXY TCP6 2001:db8::g 2001:db8::1 56324 443\r\n"},
        {"IPv6 with two double colons", "PROXY TCP6 2001::db8::7 2001:db8::1 56324 443\r\n"},
        {"IPv6 with a zone", "PROXY TCP6 fe80::1%eth0 2001:db8::1 56324 443\r\n"},
        {"port above 65535", "PROXY TCP4 192.168.0.1 192.168.0.11 65536 443\r\n"},
        {"port with a leading zero", "PROXY TCP4 192.168.0.1 192.168.0.11 56324 0443\r\n"},
        {"negative port", "PROXY TCP4 192.168.0.1 192.168.0.11 -1 443\r\n"},
        {"port of six digits", "PROXY TCP4 192.168.0.1 192.168.0.11 100000 443\r\n"},
        {"port with a letter", "PROXY TCP4 192.168.0.1 192.168.0.11 5632x 443\r\n"},
        {"v2 signature with its last byte wrong", v2(0x21, 0x11, block4("10.0.0.7", "10.0.0.1", 1, 2)).replace(11, 1, "\x0B")},
        {"v2 signature with its zero byte missing", "\x0D\x0A\x0D\x0A\x0D\x0AQUIT\x0A!\x11"},
        {"v2 version 1", v2(0x11, 0x11, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 version 3", v2(0x31, 0x11, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 command 2", v2(0x22, 0x11, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 command 15", v2(0x2F, 0x11, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 family 4", v2(0x21, 0x41, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 transport 3", v2(0x21, 0x13, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 length one past 536 bytes", v2_with_length(0x21, 0x11, 521, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 length of 65535", v2_with_length(0x21, 0x11, 0xFFFF, block4("10.0.0.7", "10.0.0.1", 1, 2))},
        {"v2 PROXY TCP over IPv4 with an 11-byte block", v2(0x21, 0x11, Bytes(11, '\0'))},
        {"v2 PROXY TCP over IPv6 with an IPv4-sized block", v2(0x21, 0x21, block4("10.0.0.7", "10.0.0.1", 1, 2))},
    };
    return table;
}

TEST(ProxyHeader, RefusesEveryInvalidHeaderWithAReason)
{
    for (const Invalid &v : invalid_headers()) {
        ProxyParse r = parse(v.bytes);
        EXPECT_EQ(status_name(r.status), "invalid") << v.why;
        // The reason must hold some text, so that a refusal can be explained to whoever reads it.
        EXPECT_STRNE(r.reason, "") << v.why;
        // Whatever follows cannot make it valid.
        EXPECT_EQ(status_name(parse(v.bytes + "\r\n" + kTrackerBytes).status), "invalid") << v.why;
    }
}

TEST(ProxyHeader, RefusesAsSoonAsTheBytesCanNoLongerBecomeAHeader)
{
    // A valid header of 28 bytes from which the cases below cut their beginnings. Bytes 0 to 11
    // are the signature, byte 12 is version and command, and byte 13 is family and transport, so
    // substr(0, 12) plus one byte spoils the version.
    const Bytes good = v2(0x21, 0x11, block4("10.0.0.7", "10.0.0.1", 1, 2));
    struct Case {
        const char *why;
        Bytes bytes;  // the shortest prefix that already shows the fault
        // Compared word for word, so rewording a reason in the parser means changing it here too.
        const char *reason;
    } cases[] = {
        {"a tracker's first byte", kTrackerBytes.substr(0, 1), "no PROXY header"},
        {"a v1 keyword gone wrong", "PROXI", "no PROXY header"},
        {"a v2 signature gone wrong", "\x0D\x0A\x0D\x0A\x01", "no PROXY header"},
        {"a bad version byte", good.substr(0, 12) + "\x11", "v2 version is not 2"},
        {"a bad family byte", good.substr(0, 13) + "\x51", "v2 address family or transport is unknown"},
        // Refused on its length field, not waited for until 5 s pass.
        {"an oversized length", v2_with_length(0x21, 0x11, 600, ""), "v2 header longer than 536 bytes"},
        {"a line without CRLF at 107 bytes", "PROXY UNKNOWN " + Bytes(93, 'a'), "v1 line longer than 107 bytes"},
        {"a line with a lone LF", "PROXY UNKNOWN\n", "v1 line ends without CR"},
        {"a line with a control byte", Bytes("PROXY \x01", 7), "v1 line holds a byte that is not printable text"},
    };
    for (const Case &c : cases) {
        // These inputs are incomplete, so answering need_more would be the mistake to catch: a
        // connection would wait for bytes that could not help it.
        ProxyParse r = parse(c.bytes);
        EXPECT_EQ(status_name(r.status), "invalid") << c.why;
        EXPECT_STREQ(r.reason, c.reason) << c.why;
    }
}

TEST(ProxyHeader, NeverReadsPastItsBoundsWhateverByteIsChanged)
{
    // Every valid header with each byte in turn set to each of a few telling
    // values: the parser may take or refuse it, but a complete header never
    // claims more bytes than it was given or than the protocol allows.
    const uint8_t values[] = {0x00, 0x0A, 0x0D, 0x20, 0x21, 0x2F, 0x3A, 0x7F, 0xFF};
    for (const Valid &v : valid_headers())
        for (size_t at = 0; at < v.bytes.size(); at++)
            for (uint8_t value : values) {
                // A fresh copy for each change, so exactly one position can differ from the valid
                // header.
                Bytes changed = v.bytes;
                changed[at] = static_cast<char>(value);
                ProxyParse r = parse(changed);
                // Refusing or asking for more are both acceptable here. For example, raising the
                // low length byte of a 28-byte header from 0x0C to 0xFF announces 271 bytes, which
                // is within the limit but not there yet.
                if (r.status == ProxyStatus::complete) {
                    EXPECT_LE(r.header.length, changed.size()) << v.what << " at " << at;
                    EXPECT_LE(r.header.length, kProxyHeaderMax) << v.what << " at " << at;
                }
            }
}

TEST(ProxyAddressText, FitsTheLongestIPv6AndRefusesATooSmallBuffer)
{
    ProxyAddress a;
    a.family = AF_INET6;
    // All bits set gives eight groups of ffff with nothing to shorten, which is the longest text
    // of 39 characters; the buffer needs 40 bytes with the terminator.
    memset(a.addr, 0xFF, sizeof a.addr);
    char text[kProxyAddressTextMax];
    ASSERT_TRUE(proxy_address_text(a, text, sizeof text));
    EXPECT_STREQ(text, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
    char small[8];
    EXPECT_FALSE(proxy_address_text(a, small, sizeof small));
    // On failure the buffer holds an empty string and not the part that would have fitted, so a
    // cut address cannot be taken for a real one.
    EXPECT_STREQ(small, "");
    // A default address has no family and therefore no text, however large the buffer is.
    EXPECT_FALSE(proxy_address_text(ProxyAddress{}, text, sizeof text));
}

TEST(ProxyAddressText, RoundTripsThroughASocketAddress)
{
    ProxyParse r = parse("PROXY TCP6 2001:db8::7 2001:db8::1 40000 9000\r\n");
    ASSERT_EQ(r.status, ProxyStatus::complete);
    sockaddr_storage ss;
    // The returned size is that of the structure for the address's family, as calls taking a
    // socket address need it.
    ASSERT_EQ(proxy_address_to_sockaddr(r.header.source, ss), sizeof(sockaddr_in6));
    ProxyAddress back;
    ASSERT_TRUE(proxy_address_from_sockaddr(reinterpret_cast<sockaddr *>(&ss), back));
    EXPECT_EQ(text_of(back), "2001:db8::7");
    EXPECT_EQ(back.port, 40000);
    // Without a family there is no socket address to build, and the size 0 says so.
    EXPECT_EQ(proxy_address_to_sockaddr(ProxyAddress{}, ss), 0u);
}

/* ---- trusted senders */

sockaddr_storage peer(const char *text)
{
    // The structure starts zeroed and its port stays 0, as these tests match on addresses alone.
    sockaddr_storage ss{};
    if (strchr(text, ':') != nullptr) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        EXPECT_EQ(inet_pton(AF_INET6, text, &in6->sin6_addr), 1) << text;
    } else {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        EXPECT_EQ(inet_pton(AF_INET, text, &in->sin_addr), 1) << text;
    }
    return ss;
}

bool matches(const ProxyFromList &list, const char *text)
{
    sockaddr_storage ss = peer(text);
    return proxy_from_match(list, reinterpret_cast<sockaddr *>(&ss));
}

ProxyFromList parsed(const char *text)
{
    ProxyFromList list;
    char err[256] = "";
    // The parser's message is shown on failure. err starts out empty, so it can be printed even if
    // nothing was written to it.
    EXPECT_TRUE(proxy_from_parse(text, list, err, sizeof err)) << text << ": " << err;
    return list;
}

TEST(ProxyFrom, DefaultsToTheLoopbackAddressAlone)
{
    // A setting that is absent and one that is empty mean the same. The cast is needed because the
    // list must have one element type, and nullptr and a literal do not share one by themselves.
    for (const char *unset : {static_cast<const char *>(nullptr), ""}) {
        ProxyFromList list = parsed(unset);
        EXPECT_EQ(list.count, 1u);
        EXPECT_TRUE(matches(list, "127.0.0.1"));
        // The IPv4 entry also covers the same address in its IPv6-mapped form, while the IPv6
        // loopback ::1 would need an entry of its own.
        EXPECT_TRUE(matches(list, "::ffff:127.0.0.1"));
        EXPECT_FALSE(matches(list, "127.0.0.2"));
        EXPECT_FALSE(matches(list, "::1"));
    }
}

TEST(ProxyFrom, MatchesAddressesAndBlocksOfBothFamilies)
{
    // Blanks and tabs around an entry are dropped. Entries without a prefix length stand for a
    // single address, and the /25 covers the upper half of its last byte, 128 to 255.
    ProxyFromList list = parsed(" 10.0.0.0/8,192.168.1.7 ,\t192.168.2.128/25, 2001:db8::/32,::1 ");
    EXPECT_EQ(list.count, 5u);
    struct {
        const char *peer;
        bool trusted;
    } cases[] = {
        {"10.0.0.0", true},       {"10.255.255.255", true}, {"11.0.0.0", false},
        {"9.255.255.255", false}, {"192.168.1.7", true},    {"192.168.1.8", false},
        {"192.168.2.128", true},  {"192.168.2.255", true},  {"192.168.2.127", false},
        {"2001:db8::", true},     {"2001:db8:ffff:ffff::1", true}, {"2001:db9::", false},
        {"::1", true},            {"::2", false},
        // An IPv4 peer seen through an IPv6 socket.
        {"::ffff:10.1.2.3", true}, {"::ffff:11.1.2.3", false},
        // The same bits in the other family are another address.
        {"0a00::", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(matches(list, c.peer), c.trusted) << c.peer;
}

// With a prefix length of 0 no address bits are compared, so the family is the one thing left to
// tell peers apart.
TEST(ProxyFrom, ZeroPrefixTakesAllOfOneFamilyOnly)
{
    ProxyFromList v4 = parsed("0.0.0.0/0");
    EXPECT_TRUE(matches(v4, "203.0.113.9"));
    EXPECT_FALSE(matches(v4, "2001:db8::1"));
    ProxyFromList v6 = parsed("::/0");
    EXPECT_TRUE(matches(v6, "2001:db8::1"));
    EXPECT_FALSE(matches(v6, "203.0.113.9"));
}

TEST(ProxyFrom, RefusesUnreadableListsNamingTheSettingAndTheEntry)
{
    // The bound named in a message follows the family, 32 or 128. Text after the first slash is
    // the prefix length as a whole, so "8/8" fails as a prefix and "/8" fails as an address. A
    // lone blank is an empty entry, unlike an empty setting, which means the default.
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"10.0.0.0/33", "TRACKER_PROXY_FROM entry \"10.0.0.0/33\" needs a prefix length from 0 to 32"},
        {"::/129", "TRACKER_PROXY_FROM entry \"::/129\" needs a prefix length from 0 to 128"},
        {"10.0.0.0/08", "TRACKER_PROXY_FROM entry \"10.0.0.0/08\" needs a prefix length from 0 to 32"},
        {"10.0.0.0/", "TRACKER_PROXY_FROM entry \"10.0.0.0/\" needs a prefix length from 0 to 32"},
        {"10.0.0.0/8/8", "TRACKER_PROXY_FROM entry \"10.0.0.0/8/8\" needs a prefix length from 0 to 32"},
        // Likely a typing error: 10.0.0.1 alone or 10.0.0.0/8 was meant.
        {"10.0.0.1/8", "TRACKER_PROXY_FROM entry \"10.0.0.1/8\" has bits set past its prefix length"},
        {"2001:db8::1/32", "TRACKER_PROXY_FROM entry \"2001:db8::1/32\" has bits set past its prefix length"},
        {"/8", "TRACKER_PROXY_FROM entry \"/8\" is not an IPv4 or IPv6 address or CIDR block"},
        {"10.0.0", "TRACKER_PROXY_FROM entry \"10.0.0\" is not an IPv4 or IPv6 address or CIDR block"},
        {"010.0.0.1", "TRACKER_PROXY_FROM entry \"010.0.0.1\" is not an IPv4 or IPv6 address or CIDR block"},
        {"lb.example.net", "TRACKER_PROXY_FROM entry \"lb.example.net\" is not an IPv4 or IPv6 address or CIDR block"},
        {"fe80::1%eth0", "TRACKER_PROXY_FROM entry \"fe80::1%eth0\" is not an IPv4 or IPv6 address or CIDR block"},
        {"10.0.0.1 10.0.0.2",
         "TRACKER_PROXY_FROM entry \"10.0.0.1 10.0.0.2\" is not an IPv4 or IPv6 address or CIDR block"},
        {"10.0.0.1,,10.0.0.2", "TRACKER_PROXY_FROM has an empty entry"},
        {"10.0.0.1,", "TRACKER_PROXY_FROM has an empty entry"},
        {" ", "TRACKER_PROXY_FROM has an empty entry"},
    };
    for (const auto &c : cases) {
        ProxyFromList list;
        char err[256] = "";
        EXPECT_FALSE(proxy_from_parse(c.text, list, err, sizeof err)) << c.text;
        // The whole message is compared, because it must name the setting and quote the entry for
        // the person who has to correct it.
        EXPECT_STREQ(err, c.message) << c.text;
    }
}

TEST(ProxyFrom, HoldsAtMostItsFixedNumberOfEntriesAndQuotesLongEntriesShort)
{
    std::string text;
    for (size_t i = 0; i < kProxyFromMax; i++)
        text.append(i ? "," : "").append("10.0.0.").append(std::to_string(i));
    EXPECT_EQ(parsed(text.c_str()).count, kProxyFromMax);

    ProxyFromList list;
    char err[256] = "";
    // The added entry is valid by itself, so the refusal can come from the count alone.
    EXPECT_FALSE(proxy_from_parse((text + ",10.0.1.1").c_str(), list, err, sizeof err));
    EXPECT_EQ(std::string(err), "TRACKER_PROXY_FROM holds more than " + std::to_string(kProxyFromMax) + " entries");

    // An entry of 1000 characters would not fit into the 256-byte message. The quote stops after
    // 64, which leaves room for the rest of the sentence.
    std::string huge(1000, 'x');
    EXPECT_FALSE(proxy_from_parse(huge.c_str(), list, err, sizeof err));
    EXPECT_EQ(std::string(err), "TRACKER_PROXY_FROM entry \"" + std::string(64, 'x') +
                                    "\" is not an IPv4 or IPv6 address or CIDR block");
}

// What a socket still holds, without waiting.
Bytes queued(int fd)
{
    char buf[1024];
    // MSG_DONTWAIT makes an empty socket return at once with an error, which becomes an empty text
    // below, as does the end of the stream. The bytes read are taken off the socket.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? Bytes(buf, static_cast<size_t>(n)) : Bytes();
}

// The header arriving cut at every point: the step waits while it is
// unfinished, ends exactly at its last byte, and leaves the tracker's bytes
// queued, however they came.
TEST(ProxyRead, TakesExactlyTheHeaderHoweverItArrives)
{
    // One header of each version: 43 bytes for the line, and 16 + 36 + 6 = 58 for the v2 header
    // with its TLV.
    const Bytes headers[] = {"PROXY TCP4 192.0.2.7 192.0.2.1 40000 9000\r\n",
                             v2(0x21, 0x21, block6("2001:db8::7", "2001:db8::1", 40000, 9000) + tlv(0x04, 3))};
    for (const Bytes &header : headers) {
        const Bytes sent = header + kTrackerBytes;
        // Starts at 1 and stops before the full size, so both writes carry something. The cuts
        // fall inside the header, exactly at its end and inside the tracker's bytes.
        for (size_t cut = 1; cut < sent.size(); cut++) {
            SCOPED_TRACE(std::to_string(cut) + " bytes first, of " + std::to_string(header.size()));
            int fds[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            // Holds what has been taken in between two steps of one connection, so it must be new
            // for each socket pair and the same object for both steps.
            ProxyProgress progress;
            ProxyParse parse;
            int err = 0;
            ASSERT_EQ(write(fds[1], sent.data(), cut), static_cast<ssize_t>(cut));
            ProxyRead first = proxy_read_step(fds[0], progress, parse, err);
            // For the 43-byte line, a first write of 42 bytes leaves the step waiting and one of
            // 43 completes it, without any byte of the tracker having to arrive.
            EXPECT_EQ(first, cut < header.size() ? ProxyRead::waiting : ProxyRead::complete);
            ASSERT_EQ(write(fds[1], sent.data() + cut, sent.size() - cut), static_cast<ssize_t>(sent.size() - cut));
            // A step is repeated only after waiting. Once the header is complete, what remains in
            // the socket is the tracker's and no longer the step's to read.
            if (first == ProxyRead::waiting) {
                EXPECT_EQ(proxy_read_step(fds[0], progress, parse, err), ProxyRead::complete);
            }
            EXPECT_EQ(parse.header.length, header.size());
            // Had the step read past the header, some of the tracker's eight bytes would be
            // missing here. Were it to stop early, header bytes would come first.
            EXPECT_EQ(queued(fds[0]), kTrackerBytes);
            // The loops open 50 + 65 = 115 socket pairs, so each pair is closed before the next
            // one is made.
            close(fds[0]);
            close(fds[1]);
        }
    }
}

TEST(ProxyRead, TellsAnInvalidHeaderAndAPeerThatEndedBeforeOne)
{
    // Bytes that cannot begin a header count as invalid even though the peer has gone too. Half a
    // header and no bytes at all both count as ended.
    struct Case {
        Bytes sent;
        ProxyRead expected;
    } cases[] = {
        {kTrackerBytes, ProxyRead::invalid},
        {"PROXY TCP4 192.0.2.7", ProxyRead::ended},
        {"", ProxyRead::ended},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        int fds[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        // For the empty case this writes nothing and returns 0, which still equals the size.
        ASSERT_EQ(write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
        // Closed before the step is called, so the reader finds the end of the stream right behind
        // the queued bytes.
        close(fds[1]);
        ProxyProgress progress;
        ProxyParse parse;
        int err = 0;
        // There is a single call, so the step must take in the queued bytes and notice the end in
        // one go; stopping after the first read would give waiting for the half header.
        EXPECT_EQ(proxy_read_step(fds[0], progress, parse, err), c.expected);
        close(fds[0]);
    }
}

} // namespace
