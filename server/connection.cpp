// SPDX-License-Identifier: Apache-2.0
// Setting up and closing the per-connection record.
#include "connection.h"

#include "ZR12_packet.h"
#include "util.h"

#include <cstring>

Connection &new_connection(Connection &c, int fd, int64_t now)
{
    // Field by field rather than one memset of the whole record: the buffers
    // mean nothing beyond their counts and terminators, and leaving their
    // pages untouched keeps an idle child's memory small.
    c.out_len = c.in_len = 0;
    c.out_total = 0;
    c.gps_path[0] = c.log_path[0] = c.event_path[0] = '\0';
    c.command_output_path[0] = c.status_path[0] = c.command_path[0] = '\0';
    memset(c.current, 0, sizeof(Packet));
    reset_device_files(c);
    c.logged_in = 0;
    memset(c.imei, 0, sizeof c.imei);
    c.closing = false;
    reset_stray_input(c.stray);
    presence_reset(c.presence);
    reset_command_channel(c.command);
    c.refused_imei[0] = '\0';
    c.fd = fd;
    c.last_status_request = now;
    c.mono_now = clock_mono();
    c.status_request_mono = c.last_receive = c.started_mono = c.mono_now;
    return c;
}

void close_connection(Connection &c)
{
    release_command_channel(c, clock_now());
    presence_withdraw(c.presence);
    close_device_files(c);
}
