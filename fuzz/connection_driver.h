// SPDX-License-Identifier: Apache-2.0
// A connection record driven as the connection loop drives it, without the
// loop: bytes put into its input buffer as a read would, protocol steps at a
// clock the target moves, and the output queue written to a socketpair whose
// other end reads and checks every packet.
#pragma once

#include "connection.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A packet the connection sent, already checked to be well formed.
struct SentPacket {
    uint8_t protocol;
    std::vector<uint8_t> data;  // the data bytes between protocol number and serial
};

class ConnectionDriver {
  public:
    // The record is set up on one end of a fresh socketpair; both clocks are
    // steered from here on, starting at a fixed reading.
    explicit ConnectionDriver(const char *target);
    // Ends the connection as the loop does (unsent commands put back, device
    // files written and closed) and gives the clocks back to the system.
    ~ConnectionDriver();
    ConnectionDriver(const ConnectionDriver &) = delete;
    ConnectionDriver &operator=(const ConnectionDriver &) = delete;

    Connection &conn() { return c_; }
    int64_t now() const;
    // Lets seconds pass on both clocks.
    void advance(int64_t seconds);

    // Appends up to n bytes to the input buffer, as much as it has room for.
    size_t feed(const uint8_t *p, size_t n);
    // The start of a pass: the clock read into the record, the command
    // channel woken by its timer (nobody watches the file here).
    void begin_pass();
    // One protocol step at the current time.
    void step();
    // Writes up to budget bytes of the output queue to the socket and checks
    // every whole packet that arrives at the other end.
    void drain(size_t budget);
    const std::vector<SentPacket> &sent() const { return sent_; }

    // A login packet of the short form for the 16 hexadecimal digits of imei.
    static std::vector<uint8_t> login_packet(const char *imei);

  private:
    void check_received();

    const char *target_;
    Connection &c_;
    int peer_ = -1;
    std::vector<uint8_t> received_;  // bytes read at the other end, not yet a whole packet
    std::vector<SentPacket> sent_;
};

// Stamps are written from here on: the wall clock's first reading, 2021-03-04T05:06:07Z.
constexpr int64_t kDriverStart = 1614834367;
