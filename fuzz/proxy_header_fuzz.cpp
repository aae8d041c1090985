// SPDX-License-Identifier: Apache-2.0
// The PROXY header parser on the input's bytes and on every prefix of them.
//
// Checks: a complete header lies within the bytes and the size limits, of
// version 1 or 2, with addresses of its family that can be written as text;
// a parse that keeps no state gives the same answer for every prefix: need
// more up to a header's end (or up to the first byte that rules one out),
// then the same complete header, or invalid, whatever follows; and at the
// size limit it no longer asks for more.
#include "fuzz_entry.h"
#include "fuzz_support.h"
#include "proxy_header.h"

#include <cstring>
#include <vector>

namespace {

constexpr const char *kTarget = "proxy_header";

// Parses exactly n bytes from a buffer of that size, so that a read past
// them is a read past the buffer.
ProxyParse parse_exact(const uint8_t *data, size_t n)
{
    std::vector<uint8_t> copy(data, data + n);
    return proxy_header_parse(copy.data(), n);
}

bool same_address(const ProxyAddress &a, const ProxyAddress &b)
{
    return a.family == b.family && a.port == b.port && memcmp(a.addr, b.addr, sizeof a.addr) == 0;
}

bool same_header(const ProxyHeader &a, const ProxyHeader &b)
{
    return a.length == b.length && a.version == b.version && a.command == b.command && a.family == b.family &&
           same_address(a.source, b.source) && same_address(a.destination, b.destination);
}

void check_complete(const ProxyHeader &h, size_t n)
{
    FUZZ_CHECK(kTarget, h.length > 0 && h.length <= n, "a complete header outside the bytes given");
    FUZZ_CHECK(kTarget, h.length <= kProxyHeaderMax, "a complete header beyond the size limit");
    FUZZ_CHECK(kTarget, h.version == 1 || h.version == 2, "a header of no known version");
    FUZZ_CHECK(kTarget, h.version != 1 || h.length <= kProxyV1LineMax, "a version 1 line beyond its longest");
    FUZZ_CHECK(kTarget, h.version != 2 || h.length >= kProxyV2Fixed, "a version 2 header shorter than its fixed part");
    if (h.family == kProxyNoFamily)
        return;
    FUZZ_CHECK(kTarget, h.family == AF_INET || h.family == AF_INET6, "addresses of an unknown family");
    FUZZ_CHECK(kTarget, h.command == ProxyCommand::proxy, "addresses taken from a LOCAL command");
    FUZZ_CHECK(kTarget, h.source.family == h.family && h.destination.family == h.family,
               "addresses of another family than the header's");
    char text[kProxyAddressTextMax];
    FUZZ_CHECK(kTarget, proxy_address_text(h.source, text, sizeof text), "a source address without text");
    FUZZ_CHECK(kTarget, proxy_address_text(h.destination, text, sizeof text), "a destination address without text");
    sockaddr_storage sa;
    FUZZ_CHECK(kTarget, proxy_address_to_sockaddr(h.source, sa) > 0, "a source address without a socket address");
    ProxyAddress back;
    FUZZ_CHECK(kTarget, proxy_address_from_sockaddr(reinterpret_cast<const sockaddr *>(&sa), back),
               "a socket address not read back");
    FUZZ_CHECK(kTarget, back.port == h.source.port, "the source port changed on its way through a socket address");
}

}  // namespace

int fuzz_proxy_header(const uint8_t *data, size_t size)
{
    size_t n = size < 2 * kProxyHeaderMax ? size : 2 * kProxyHeaderMax;
    ProxyParse whole = parse_exact(data, n);
    if (whole.status == ProxyStatus::complete)
        check_complete(whole.header, n);
    if (whole.status == ProxyStatus::invalid)
        FUZZ_CHECK(kTarget, whole.reason != nullptr && whole.reason[0] != '\0', "invalid without a reason");
    if (whole.status == ProxyStatus::need_more)
        FUZZ_CHECK(kTarget, n < kProxyHeaderMax, "more asked for beyond the size limit");

    bool ruled_out = false;
    for (size_t k = 0; k <= n; k++) {
        ProxyParse part = parse_exact(data, k);
        switch (whole.status) {
        case ProxyStatus::complete:
            if (k < whole.header.length)
                FUZZ_CHECK(kTarget, part.status == ProxyStatus::need_more, "a header's start not taken as one");
            else
                FUZZ_CHECK(kTarget, part.status == ProxyStatus::complete && same_header(part.header, whole.header),
                           "a complete header read differently with other bytes behind it");
            break;
        case ProxyStatus::invalid:
            if (ruled_out)
                FUZZ_CHECK(kTarget, part.status == ProxyStatus::invalid, "invalid bytes taken again by more of them");
            else
                FUZZ_CHECK(kTarget, part.status != ProxyStatus::complete, "a prefix complete where the whole is invalid");
            ruled_out = part.status == ProxyStatus::invalid;
            break;
        case ProxyStatus::need_more:
            FUZZ_CHECK(kTarget, part.status == ProxyStatus::need_more, "a prefix decided where the whole is not");
            break;
        }
    }
    return 0;
}
