// SPDX-License-Identifier: Apache-2.0
// The tracker's side of the wire, for tests and benchmarks: packets built as a
// tracker sends them, and a blocking loopback client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tracker {

using Bytes = std::string;  // raw bytes; may hold zero bytes

// A short-form packet (0x78 0x78) with a correct checksum.
Bytes short_packet(uint8_t protocol, const Bytes &data, uint16_t serial);
// A long-form packet (0x79 0x79); its checksum field is carried as given.
Bytes long_packet(uint8_t protocol, const Bytes &data, uint16_t serial, uint16_t crc = 0);
// Login with the IMEI given as 16 hexadecimal digits.
Bytes login_packet(const std::string &imei_hex, uint16_t serial);
// The location report whose line reads
// 2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76 (second byte varies).
Bytes location_data(uint8_t second = 9);
// Location data numbered i: minute (i / 60) % 60 and second i % 60 in its
// stamp, so the first 3,600 lines of a file are distinct and their order
// shows; numbered_location_line is the line the server stores for it.
Bytes numbered_location_data(int i);
std::string numbered_location_line(int i);
// A command response (long form, protocol 0x21) carrying text after the
// five preamble bytes.
Bytes command_response_packet(const std::string &text, uint16_t serial);
// A server command as the server sends it.
Bytes server_command(const std::string &text);
// The texts of the server commands among bytes a tracker received, in order;
// a packet cut short at the end is left out.
std::vector<std::string> command_texts(const Bytes &bytes);
Bytes from_hex(const std::string &hex);
std::string to_hex(const Bytes &bytes);
// Bytes as the diagnostic log dumps them: lower-case hex without leading zeros, each followed by a blank.
std::string log_dump(const Bytes &bytes);

// Blocking client of the server on 127.0.0.1 (or the IPv4 or IPv6 address
// given as server, say ::1), connecting from the loopback address of its
// family or from another given as source (say 127.0.0.2), so that a test can
// play several peers.
class Client {
  public:
    explicit Client(int port, const char *source = nullptr, const char *server = "127.0.0.1");
    ~Client();
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const Bytes &bytes);
    // Reads until exactly n bytes arrived or timeout_ms passed; returns what came.
    Bytes read_exactly(size_t n, int timeout_ms = 30000);
    // Reads whatever arrives within timeout_ms.
    Bytes read_for(int timeout_ms);
    // True when the server closed the connection within timeout_ms.
    bool wait_closed(int timeout_ms);
    void close();

  private:
    int fd_ = -1;
};

} // namespace tracker
