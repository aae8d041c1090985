// SPDX-License-Identifier: Apache-2.0
// Short-form packets: the dispatcher by protocol number, and the login packet
// with the device's IMEI and file paths, the login reply, and the setup
// commands sent to a tracker that has not reported lately.
#include "ZR12_login.h"

#include "ZR12_packet.h"
#include "ZR12_reports.h"
#include "allow_list.h"
#include "connection.h"
#include "device_names.h"
#include "proc_title.h"
#include "presence.h"
#include "util.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

int64_t fileModifiedAgo(const char *path, int64_t now)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return INT64_MAX;  // no file yet: as old as can be
    return now - static_cast<int64_t>(st.st_mtime);
}

// Queues the login reply and, unless the device's location file was written
// in the last kSetupAgeLimit seconds (by this connection or another), the
// setup commands behind it.
static void answer_login(Connection &c, const Inbound &in, int64_t now)
{
    static const char *const before_server[] = {"MUTESW,ON#", "TASK,ON#", "MODE,1,40#",
                                                "GPSMODE,2#", "SPEED,1,100#", "POWERALM,OFF#"};
    static const char *const after_server[] = {"GMT,W,1,0#", "SENALM,ON#"};
    const bool setup = fileModifiedAgo(c.gps_path, now) > kSetupAgeLimit;
    queue_packet(c.out, c.log, create_response(in.protocol, in.trailer), now);
    if (!setup)
        return;
    for (const char *cmd : before_server)
        queue_command(c.out, c.log, cmd, now);
    if (settings().server_host[0] != '\0') {
        char server[kServerHostMax + 32];
        snprintf(server, sizeof server, "SERVER,1,%s,%d,0#", settings().server_host, settings().port);
        queue_command(c.out, c.log, server, now);
    }
    for (const char *cmd : after_server)
        queue_command(c.out, c.log, cmd, now);
}

void init_imei(Connection &c, const Inbound &in, int64_t now)
{
    if (in.length < kImeiBytes) {
        sink_failure(c.log, now, "login packet too short: %zu data bytes\n", in.length);
        return;
    }
    if (!allow_list_permits(in.data)) {
        convert_imei(in.data, c.refused_imei);  // answered with nothing; the loop ends the connection
        return;
    }
    char imei[kImeiChars + 1];
    convert_imei(in.data, imei);
    // Everything is filed under the IMEI the connection is logged in as: what
    // was written under the old one reaches its files, and is durable, before
    // the paths change.
    if (c.logged_in && strcmp(imei, c.imei) != 0)
        files_close(c.files);
    memcpy(c.imei, imei, sizeof imei);
    device_file_path(c.gps_path, kPathSize, c.imei, device_file_kind::location);
    device_file_path(c.log_path, kPathSize, c.imei, device_file_kind::log);
    device_file_path(c.event_path, kPathSize, c.imei, device_file_kind::event);
    device_file_path(c.command_output_path, kPathSize, c.imei, device_file_kind::command_output);
    device_file_path(c.status_path, kPathSize, c.imei, device_file_kind::status);
    device_file_path(c.command_path, kPathSize, c.imei, device_file_kind::command);
    device_file_path(c.command_offset_path, kPathSize, c.imei, device_file_kind::command_offset);
    c.logged_in = 1;
    proc_title_login(c.imei);
    channel_start(c.command, now);
    // Again at a second login of the same IMEI: the file names this
    // process, whatever a connection of the device in between wrote there.
    presence_publish(c.presence, c.imei, now);

    sink_line(c.log, now, "imei recieved: %s \n", c.imei);
    answer_login(c, in, now);
}

/* ---- dispatch */

void process_v1(Connection &c, const Inbound &in, int64_t now)
{
    switch (in.protocol) {
    case kProtoLogin:
        init_imei(c, in, now);
        break;
    case kProtoLocation:
    case kProtoLbs:
    case kProtoMergedLocation:
    case kProtoAlarm:
    case kProtoLocation2:
    case kProtoAlarm2:
        process_information_package(c, in, now);
        break;
    case kProtoStatus:
        if (in.length >= kStatusWordSize)
            print_status_info(c, in.data, now);
        queue_packet(c.out, c.log, create_response(in.protocol, in.trailer), now);
        break;
    default:
        break;
    }
}
