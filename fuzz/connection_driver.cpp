// SPDX-License-Identifier: Apache-2.0
// The connection driver: clocks, input, steps and the checked output.
#include "connection_driver.h"

#include "ZR12_frame.h"
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "command_channel.h"
#include "crc16.h"
#include "fuzz_support.h"
#include "util.h"

#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs one connection record against the server's protocol code at driven clocks and checks what
// it sends. Bytes from feed() wait in in_buf until step() processes them; replies queue in
// out_buf, and drain() carries them over the socketpair to peer_, where check_received() cuts them
// into sent_. The clock readings and the record belong to the whole process, so two drivers must
// not live at once.
int64_t g_wall = kDriverStart;
int64_t g_mono = 1000;

int64_t wall_clock() { return g_wall; }
int64_t mono_clock() { return g_mono; }

// One record for the whole process: it is large, and set up anew per input.
Connection &the_record()
{
    static Connection *c = new Connection;
    return *c;
}

}  // namespace

ConnectionDriver::ConnectionDriver(const char *target) : target_(target), c_(the_record())
{
    g_wall = kDriverStart;
    g_mono = 1000;
    clock_set_source(wall_clock);
    clock_set_mono_source(mono_clock);
    int sv[2];
    FUZZ_CHECK(target_, socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0, "socketpair failed");
    peer_ = sv[1];
    // Both ends must not block: drain() reads peer_ until nothing is left, and on a blocking
    // socket that last read would hang.
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    fcntl(peer_, F_SETFL, O_NONBLOCK);
    new_connection(c_, sv[0], g_wall);
}

ConnectionDriver::~ConnectionDriver()
{
    // The descriptor is still read from c_.fd after this call. The clocks go back last, so the
    // closing work runs at the driven time.
    close_connection(c_);
    close(c_.fd);
    close(peer_);
    clock_set_source(nullptr);
    clock_set_mono_source(nullptr);
}

int64_t ConnectionDriver::now() const { return g_wall; }

void ConnectionDriver::advance(int64_t seconds)
{
    g_wall += seconds;
    g_mono += seconds;
}

size_t ConnectionDriver::feed(const uint8_t *p, size_t n)
{
    // in_len must not exceed kBufSize, or this subtraction wraps. With room for 10 bytes and n =
    // 25, 10 are copied and returned, and the caller has to offer the other 15 again.
    size_t room = kBufSize - c_.in_len;
    if (n > room)
        n = room;
    memcpy(c_.in_buf + c_.in_len, p, n);
    c_.in_len += n;
    return n;
}

void ConnectionDriver::begin_pass()
{
    c_.mono_now = g_mono;
    ChannelWake wake{true, false, false, false};
    command_channel_woken(c_, wake, g_wall);
}

void ConnectionDriver::step()
{
    // process() is handed only the wall time, so the record's monotonic reading is renewed before
    // each step.
    c_.mono_now = g_mono;
    process(c_, g_wall);
    FUZZ_CHECK(target_, c_.in_len <= kBufSize, "input buffer count beyond its size");
    FUZZ_CHECK(target_, c_.out_len <= kBufSize, "output queue beyond its size");
}

void ConnectionDriver::drain(size_t budget)
{
    // With 60 bytes queued and a budget of 24, 24 are written and the other 36 move to the front
    // of out_buf.
    size_t n = c_.out_len < budget ? static_cast<size_t>(c_.out_len) : budget;
    if (n > 0) {
        ssize_t w = write(c_.fd, c_.out_buf, n);
        // Each call empties the peer's end below, so the socket holds no more than one budget and
        // a short write counts as a failure.
        FUZZ_CHECK(target_, w == static_cast<ssize_t>(n), "the socketpair took less than was written");
        memmove(c_.out_buf, c_.out_buf + n, c_.out_len - n);
        c_.out_len -= n;
    }
    uint8_t buf[8192];
    for (;;) {
        ssize_t r = read(peer_, buf, sizeof buf);
        if (r <= 0)
            break;
        received_.insert(received_.end(), buf, buf + r);
    }
    check_received();
}

// Every packet for the tracker is of the short form: start bytes, a length
// byte that counts protocol, data, serial and checksum, the CRC-16/X.25 of
// length byte to serial, and the stop bytes.
void ConnectionDriver::check_received()
{
    size_t at = 0;
    // Three bytes are needed before the start bytes and the length byte can be read.
    while (received_.size() - at >= 3) {
        const uint8_t *p = received_.data() + at;
        FUZZ_CHECK(target_, p[0] == kShortStart && p[1] == kShortStart, "sent packet without its start bytes");
        FUZZ_CHECK(target_, p[2] >= 5, "sent packet with a length byte below 5");
        const Frame f = frame_packet(p, received_.size() - at);
        // A packet cut by a small budget stays in received_ until a later drain() brings the rest.
        if (f.kind != FrameKind::packet)
            break;
        const uint8_t *trailer = p + f.header + f.data_length;
        // The sum skips the two start bytes; the trailer is serial, checksum and stop bytes, two
        // each. Without data it covers 4 bytes: length, protocol and serial.
        FUZZ_CHECK(target_, crc16_bytes(p + 2, 2 + f.data_length + 2) == crc16_from_wire(trailer + 2),
                   "sent packet with a wrong checksum");
        FUZZ_CHECK(target_, trailer[4] == 0x0D && trailer[5] == 0x0A, "sent packet without its stop bytes");
        SentPacket s;
        s.protocol = f.protocol;
        s.data.assign(p + f.header, p + f.header + f.data_length);
        FUZZ_CHECK(target_,
                   s.protocol == kProtoLogin || s.protocol == kProtoStatus || s.protocol == kProtoCommand,
                   "sent packet of a protocol number the server never sends");
        if (s.protocol == kProtoCommand) {
            // A command: its text's length plus 4, four zero bytes, the text.
            FUZZ_CHECK(target_, s.data.size() >= 5 && s.data[0] == s.data.size() - 1,
                       "command packet whose inner length does not match");
        }
        sent_.push_back(std::move(s));
        at += f.length;
    }
    received_.erase(received_.begin(), received_.begin() + static_cast<ptrdiff_t>(at));
}

std::vector<uint8_t> ConnectionDriver::login_packet(const char *imei)
{
    // The length 0x0D is 13: protocol 1, IMEI 8, serial 2, checksum 2.
    std::vector<uint8_t> p = {kShortStart, kShortStart, 0x0D, kProtoLogin};
    for (int i = 0; i < 8; i++) {
        // Takes digits and capital A to F only; "AB" becomes the byte 0xAB.
        auto nibble = [](char ch) { return static_cast<uint8_t>(ch <= '9' ? ch - '0' : ch - 'A' + 10); };
        p.push_back(static_cast<uint8_t>(nibble(imei[2 * i]) << 4 | nibble(imei[2 * i + 1])));
    }
    p.push_back(0x00);  // serial
    p.push_back(0x01);
    uint8_t crc[2];
    crc16_to_wire(crc16_bytes(p.data() + 2, p.size() - 2), crc);
    p.push_back(crc[0]);
    p.push_back(crc[1]);
    p.push_back(0x0D);
    p.push_back(0x0A);
    return p;
}
