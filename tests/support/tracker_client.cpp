// SPDX-License-Identifier: Apache-2.0
// The tracker's side of the wire: packets built as a tracker sends them, and a
// blocking loopback client.
#include "tracker_client.h"

#include "ZR12_packet.h"
#include "sim_packet.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace tracker {

// The packets are built by the simulator's tracker core, so tests, benchmarks
// and tracker_sim speak through one client.
Bytes short_packet(uint8_t protocol, const Bytes &data, uint16_t serial)
{
    // The buffer takes the largest short-form packet, so the builder's returned size alone decides
    // how much of it is copied out.
    uint8_t out[kShortHeader + kShortDataMax + kTrailer];
    size_t n = sim_short_packet(protocol, reinterpret_cast<const uint8_t *>(data.data()), data.size(), serial, out,
                                sizeof out);
    // A size of 0 means nothing was built; throwing stops a test from sending an empty packet
    // unnoticed.
    if (n == 0)
        throw std::length_error("short-form packet with " + std::to_string(data.size()) + " data bytes");
    return Bytes(reinterpret_cast<const char *>(out), n);
}

Bytes long_packet(uint8_t protocol, const Bytes &data, uint16_t serial, uint16_t crc)
{
    Bytes p(kLongHeader + data.size() + kTrailer, '\0');
    uint8_t *out = reinterpret_cast<uint8_t *>(p.data());
    if (sim_long_packet(protocol, reinterpret_cast<const uint8_t *>(data.data()), data.size(), serial, out,
                        p.size()) == 0)
        throw std::length_error("long-form packet with " + std::to_string(data.size()) + " data bytes");
    // Carried as given: the server passes a long-form checksum on unchecked,
    // and tests look for the value they chose.
    uint8_t *crc_field = out + kLongHeader + data.size() + 2;
    // The checksum goes in high byte first, two bytes into the trailer: 0x1234 is written as 12
    // 34, over whatever the builder put there.
    crc_field[0] = static_cast<uint8_t>(crc >> 8);
    crc_field[1] = static_cast<uint8_t>(crc & 0xFF);
    return p;
}

// Blanks are dropped before pairing, so "18 05" and "1805" give the same two bytes. A last digit
// without a partner is ignored, and a pair that does not start as a number makes std::stoi throw.
Bytes from_hex(const std::string &hex)
{
    Bytes out;
    std::string digits;
    for (char ch : hex)
        if (ch != ' ')
            digits.push_back(ch);
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(const Bytes &bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    // Bytes are taken as unsigned, since a negative char would index outside the digit table. 0xC5
    // splits into 12 and 5, giving "c5".
    for (unsigned char b : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string log_dump(const Bytes &bytes)
{
    std::string out;
    char hex[4];
    for (unsigned char b : bytes) {
        // No zero padding, unlike to_hex: 0x05 becomes "5 ", and the blank after the last byte
        // stays. Two digits, the blank and the terminator just fill the four chars.
        snprintf(hex, sizeof hex, "%x ", b);
        out += hex;
    }
    return out;
}

Bytes login_packet(const std::string &imei_hex, uint16_t serial)
{
    return short_packet(kProtoLogin, from_hex(imei_hex), serial);
}

Bytes location_data(uint8_t second)
{
    Bytes d = from_hex("18 05 06 07 08 09 C5 04 C4 B4 00 05 F5 E0 FF 3C 15 4C");
    // Bytes 0 to 5 hold year, month, day, hour, minute and second in binary, so the fixed part
    // reads 2024-05-06 07:08 and only the second varies.
    d[5] = static_cast<char>(second);
    return d;
}

// Spreads i over minute and second so that packets can be told apart: 125 gives 07:02:05. The hour
// stays at 7, so numbers repeat after 3600.
Bytes numbered_location_data(int i)
{
    Bytes d = location_data(static_cast<uint8_t>(i % 60));
    d[4] = static_cast<char>((i / 60) % 60);
    return d;
}

// Must stay in step with location_data and numbered_location_data: the bytes 3C, C5, 15 and 4C
// appear here as 60, 197, 21 and 76, and the time is split from i in the same way.
std::string numbered_location_line(int i)
{
    char buf[96];
    snprintf(buf, sizeof buf, "2024-05-06T07:%02d:%02dZ,44.444443,55.555557,60,197,21,76\n", (i / 60) % 60, i % 60);
    return buf;
}

Bytes command_response_packet(const std::string &text, uint16_t serial)
{
    return long_packet(kProtoCommandResponse, Bytes(5, '\0') + text, serial);
}

Bytes server_command(const std::string &text)
{
    Bytes data;
    // The length byte counts the four zero bytes and the text but not itself: "GPSMODE,2#" has 10
    // characters, so it holds 14.
    data.push_back(static_cast<char>(text.size() + 4));
    data += Bytes(4, '\0');
    data += text;
    return short_packet(kProtoCommand, data, 0);
}

std::vector<std::string> command_texts(const Bytes &bytes)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (bytes.size() - at >= 5) {
        // The length byte leaves out five bytes of the packet, so a value of 20 means 25 bytes in
        // all. A packet cut off at the end stops the loop, which also keeps at from passing the
        // size and the subtraction from wrapping.
        size_t total = static_cast<uint8_t>(bytes[at + 2]) + 5u;
        if (bytes.size() - at < total)
            break;
        // Other packets, such as a login reply, are stepped over. The text starts after the
        // command's length byte and four further bytes, and those four are taken off the length.
        if (static_cast<uint8_t>(bytes[at + 3]) == kProtoCommand)
            out.push_back(bytes.substr(at + 9, static_cast<uint8_t>(bytes[at + 4]) - 4u));
        at += total;
    }
    return out;
}

// The address family follows from the form of the server address, IPv4 tried first. Failures do
// not throw; a failed bind or connect closes the socket and leaves fd_ at -1.
Client::Client(int port, const char *source, const char *server)
{
    sockaddr_storage to{}, from{};
    socklen_t len = 0;
    auto *to4 = reinterpret_cast<sockaddr_in *>(&to);
    auto *to6 = reinterpret_cast<sockaddr_in6 *>(&to);
    if (inet_pton(AF_INET, server, &to4->sin_addr) == 1) {
        to4->sin_family = AF_INET;
        to4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *to4;
    } else if (inet_pton(AF_INET6, server, &to6->sin6_addr) == 1) {
        to6->sin6_family = AF_INET6;
        to6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *to6;
    } else {
        return;
    }
    // Close-on-exec keeps programs started later from inheriting the socket, which would hold the
    // connection open after close().
    fd_ = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    if (source != nullptr) {
        from.ss_family = to.ss_family;
        void *where = to.ss_family == AF_INET ? static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&from)->sin_addr)
                                              : static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr);
        // The source port stays 0, so the system picks one and only the address is fixed.
        if (inet_pton(to.ss_family, source, where) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr *>(&from), len) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    if (connect(fd_, reinterpret_cast<sockaddr *>(&to), len) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() { close(); }

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Resetting the descriptor makes a second call harmless, such as the destructor's after an
    // explicit close.
    fd_ = -1;
}

bool Client::send(const Bytes &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
        // One call may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a
        // connection closed by the server into a false result instead of a SIGPIPE that would end
        // the test program.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

static int ms_left(std::chrono::steady_clock::time_point end)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as waiting without end.
    return left < 0 ? 0 : static_cast<int>(left);
}

Bytes Client::read_exactly(size_t n, int timeout_ms)
{
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    while (out.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms_left(end)) <= 0)
            break;
        // Never asks for more than is still missing, so bytes beyond n stay in the socket for the
        // next read. On a timeout or a closed connection the result is shorter than n.
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = recv(fd_, buf, want, 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

// Has no target size, so while the connection stays open it takes the whole timeout, even when the
// answer came at once.
Bytes Client::read_for(int timeout_ms)
{
    Bytes out;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms_left(end)) <= 0)
            break;
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

bool Client::wait_closed(int timeout_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[4096];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms_left(end)) <= 0)
            return false;
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        // Data still arriving is read and dropped, since the end of the stream shows only behind
        // it. An error such as a reset counts as closed too.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

} // namespace tracker
