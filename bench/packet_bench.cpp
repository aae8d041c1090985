// SPDX-License-Identifier: Apache-2.0
// Micro-benchmark of the packet checksum and of the framing step.
//
// Framing runs before login, so the protocol step frames, checks and
// dispatches every packet but no device file is written: what is measured is
// the per-packet work of the step itself.

#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "connection.h"
#include "crc16.h"
#include "tracker_client.h"
#include "util.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

namespace {

// About 110 kB: kept out of the stack.
Connection g_connection;

Packet packet_with_data(uint8_t protocol, size_t data_len)
{
    Packet p = get_basic_packet();
    p.head.protocol = protocol;
    p.head.length = static_cast<uint8_t>(data_len + 5);
    for (size_t i = 0; i < data_len; i++)
        p.data[i] = static_cast<uint8_t>(i * 7 + 1);
    p.serial[0] = 0x12;
    p.serial[1] = 0x34;
    return p;
}

// Checksum of a whole short-form packet, as the framing step computes it.
void BM_Crc16Packet(benchmark::State &state)
{
    const size_t data_len = static_cast<size_t>(state.range(0));
    Packet p = packet_with_data(0x12, data_len);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p);
        uint16_t crc = crc16(p);
        benchmark::DoNotOptimize(crc);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    // Covered bytes: length, protocol, data, serial.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (data_len + 4)));
}
BENCHMARK(BM_Crc16Packet)->Arg(18)->Arg(250);

// The table step alone, over 256 bytes.
void BM_Crc16Addbyte256(benchmark::State &state)
{
    uint8_t bytes[256];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = static_cast<uint8_t>(i);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes);
        uint16_t reg = crc16_init();
        for (uint8_t b : bytes)
            reg = crc16_addbyte(reg, b);
        reg = crc16_finish(reg);
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sizeof bytes));
}
BENCHMARK(BM_Crc16Addbyte256);

// A byte stream of count packets made by make(i), as a tracker would send it.
template <typename Make> std::string stream_of(size_t count, Make make)
{
    std::string s;
    for (size_t i = 0; i < count; i++)
        s += make(i);
    return s;
}

// Fills in_buf with the stream and calls the protocol step until it has
// taken every packet; one iteration handles `packets` packets. The number of
// packets per fill decides how much is left behind each packet, which the
// step moves to the front of the buffer after every packet.
void run_framing(benchmark::State &state, const std::string &stream, size_t packets)
{
    // One reading of the clock, as the connection loop takes one per pass.
    const int64_t now = clock_now();
    Connection &c = new_connection(g_connection, -1, now);
    if (stream.size() > sizeof c.in_buf) {
        state.SkipWithError("stream larger than the input buffer");
        return;
    }
    size_t steps = 0;
    for (auto _ : state) {
        memcpy(c.in_buf, stream.data(), stream.size());
        c.in_len = stream.size();
        while (c.in_len > 0) {
            process(c, now);
            steps++;
        }
        // Replies (if any) would go to the socket; here they are dropped.
        c.out_len = 0;
    }
    if (steps != state.iterations() * packets)
        state.SkipWithError("the step did not take exactly one packet per call");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * packets));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.counters["packets_per_fill"] = static_cast<double>(packets);
}

// Location reports (protocol 0x12, 18 data bytes, 28 bytes on the wire): no
// reply; decoded but not written before login.
void BM_FramingLocationReports(benchmark::State &state)
{
    const size_t packets = static_cast<size_t>(state.range(0));
    std::string stream = stream_of(packets, [](size_t i) {
        return tracker::short_packet(0x12, tracker::location_data(static_cast<uint8_t>(i % 60)),
                                     static_cast<uint16_t>(i + 1));
    });
    run_framing(state, stream, packets);
}
// 146 packets of 28 bytes fill the 4096-byte input buffer.
BENCHMARK(BM_FramingLocationReports)->Arg(1)->Arg(16)->Arg(146);

// Status packets (protocol 0x13): each one queues a reply in the output queue.
void BM_FramingStatusPackets(benchmark::State &state)
{
    const size_t packets = static_cast<size_t>(state.range(0));
    std::string stream = stream_of(packets, [](size_t i) {
        return tracker::short_packet(0x13, tracker::from_hex("46 06 04 00 02"), static_cast<uint16_t>(i + 1));
    });
    run_framing(state, stream, packets);
}
BENCHMARK(BM_FramingStatusPackets)->Arg(1)->Arg(16)->Arg(273);

} // namespace

BENCHMARK_MAIN();
