// SPDX-License-Identifier: Apache-2.0
// The per-connection record that a child owns for its whole life: the listed
// fields, then the device-file and command-channel sub-records.
#pragma once

#include "command_channel.h"
#include "device_files.h"
#include "presence.h"
#include "stray_input.h"

#include <cstddef>
#include <cstdint>

constexpr size_t kBufSize = 4096;       // out_buf and in_buf
constexpr size_t kPathSize = 4096;      // each device path, NUL included
constexpr size_t kPacketAreaSize = 4096;

struct Connection {
    uint8_t out_buf[kBufSize];   // bytes for the tracker, oldest first
    uint8_t in_buf[kBufSize];    // bytes received and not yet framed, oldest first
    char gps_path[kPathSize];
    char log_path[kPathSize];
    char event_path[kPathSize];
    char command_output_path[kPathSize];
    char status_path[kPathSize];
    char command_path[kPathSize];
    alignas(8) uint8_t current[kPacketAreaSize];  // the packet being handled (ZR12_packet.h)
    DeviceStream *log_file;      // null while closed; opened at the first write after login
    DeviceStream *gps_file;
    DeviceStream *event_file;
    DeviceStream *command_output_file;
    uint64_t out_len;            // bytes queued in out_buf
    uint64_t in_len;             // bytes held in in_buf
    int64_t last_status_request; // wall clock, as listed; the interval counts on status_request_mono
    int64_t status_request_mono; // the last status request on the monotonic clock
    int64_t last_receive;        // monotonic: when bytes last arrived; the idle limit counts from here
    int64_t started_mono;        // monotonic: when the record was set up; the login deadline counts from here
    int64_t mono_now;            // monotonic reading of the current pass, taken beside its wall-clock now
    uint8_t logged_in;
    char imei[17];
    int32_t fd;
    uint64_t out_total;          // bytes ever queued in out_buf: less out_len, those written to the socket

    DeviceFiles files;           // storage behind the stream fields (device_files.cpp)
    CommandChannel command;      // command-file bookkeeping (command_channel.cpp)
    bool closing;                // ending: handle what arrived, take no new commands
    char refused_imei[17];       // a login refused by the allow-list: the connection ends
    StrayInput stray;            // bytes that begin no packet (stray_input.cpp)
    Presence presence;           // the presence file held while logged in (presence.cpp)
};

// Sets the record up for a connection accepted at now (wall clock); its
// monotonic times start at the monotonic clock's reading.
Connection &new_connection(Connection &c, int fd, int64_t now);
// Closes every open device stream, after writing out any unfinished line and
// syncing; a record without open streams is left as it is.
void close_connection(Connection &c);
