// The tracker's side of the wire: packets built as a tracker sends them, and a
// blocking loopback client.
#include "tracker_client.h"

#include "ZR12_packet.h"
#include "crc16.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tracker {

static uint16_t crc_of(const Bytes &covered)
{
    uint16_t reg = crc16_init();
    for (unsigned char b : covered)
        reg = crc16_addbyte(reg, b);
    uint16_t v = crc16_finish(reg);  // wire order when stored low byte first
    return static_cast<uint16_t>((v & 0xFF) << 8 | v >> 8);
}

static void put16(Bytes &b, uint16_t v)
{
    b.push_back(static_cast<char>(v >> 8));
    b.push_back(static_cast<char>(v & 0xFF));
}

Bytes short_packet(uint8_t protocol, const Bytes &data, uint16_t serial)
{
    Bytes covered;
    covered.push_back(static_cast<char>(data.size() + 5));
    covered.push_back(static_cast<char>(protocol));
    covered += data;
    put16(covered, serial);
    Bytes p = "\x78\x78" + covered;
    put16(p, crc_of(covered));
    return p + "\r\n";
}

Bytes long_packet(uint8_t protocol, const Bytes &data, uint16_t serial, uint16_t crc)
{
    Bytes p = "\x79\x79";
    put16(p, static_cast<uint16_t>(data.size() + 5));
    p.push_back(static_cast<char>(protocol));
    p += data;
    put16(p, serial);
    put16(p, crc);
    return p + "\r\n";
}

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
        snprintf(hex, sizeof hex, "%x ", b);
        out += hex;
    }
    return out;
}

Bytes login_packet(const std::string &imei_hex, uint16_t serial)
{
    return short_packet(0x01, from_hex(imei_hex), serial);
}

Bytes location_data(uint8_t second)
{
    Bytes d = from_hex("18 05 06 07 08 09 C5 04 C4 B4 00 05 F5 E0 FF 3C 15 4C");
    d[5] = static_cast<char>(second);
    return d;
}

Bytes command_response_packet(const std::string &text, uint16_t serial)
{
    return long_packet(0x21, Bytes(5, '\0') + text, serial);
}

Bytes server_command(const std::string &text)
{
    Bytes data;
    data.push_back(static_cast<char>(text.size() + 4));
    data += Bytes(4, '\0');
    data += text;
    return short_packet(kProtoCommand, data, 0);
}

Client::Client(int port)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Client::~Client() { close(); }

void Client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool Client::send(const Bytes &bytes)
{
    size_t off = 0;
    while (off < bytes.size()) {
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
        size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t got = recv(fd_, buf, want, 0);
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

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
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN))
            return true;
    }
}

} // namespace tracker
