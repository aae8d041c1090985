#include "ZR12_protocol.h"

#include "ZR12_packet.h"
#include "command_watch.h"
#include "connection.h"
#include "crc16.h"
#include "util.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>

/* ---- protocol step */

static Packet &current_packet(Connection &c) { return *reinterpret_cast<Packet *>(c.current); }

// Whole length of the packet at the front of in_buf, or 0 when its start bytes
// are wrong. Only called with at least 5 bytes buffered.
static size_t front_packet_length(const Connection &c)
{
    Packet head{};
    memcpy(&head.head, c.in_buf, kShortHeader);
    if (!validate_startbits(head))
        return 0;
    return packet_length(head);
}

bool process_has_work(const Connection &c)
{
    if (c.in_len >= kLongHeader) {
        size_t t = front_packet_length(c);
        return t == 0 || c.in_len >= t;
    }
    return c.in_len == 0 && c.out_len == 0 && c.logged_in && !c.closing && c.command_poll_due;
}

static void drop_front(Connection &c, size_t n)
{
    memmove(c.in_buf, c.in_buf + n, c.in_len - n);
    c.in_len -= n;
}

static void frame_one(Connection &c)
{
    Packet &p = current_packet(c);
    memcpy(&p.head, c.in_buf, kShortHeader);
    memcpy(&p.long_head, c.in_buf, kLongHeader);
    if (!validate_startbits(p)) {
        log_line(c, "invalid header starting with byte: %u\n", c.in_buf[0]);
        drop_front(c, 1);
        return;
    }
    size_t d = data_length(p);
    size_t h = is_v2(p) ? kLongHeader : kShortHeader;
    size_t t = h + d + kTrailer;
    if (c.in_len < t)
        return;
    memcpy(packet_data(c.current), c.in_buf + h, d);
    memcpy(packet_trailer(c.current), c.in_buf + h + d, kTrailer);
    log_line(c, "packet recieved.\n");
    log_current_packet(c);
    process_current_packet(c);
    drop_front(c, t);
}

void process(Connection &c)
{
    if (c.out_len == 0 && c.in_len == 0 && c.logged_in && !c.closing && c.command_poll_due)
        process_command_file(c);

    if (c.in_len >= kLongHeader) {
        frame_one(c);
    } else if (c.in_len == 0 && !c.closing) {
        int64_t now = clock_now();
        if (static_cast<uint64_t>(now - c.last_status_request) > static_cast<uint64_t>(kStatusRequestInterval)) {
            // Renewed even when the queue had no room, so a tracker that
            // stops reading is not asked again at every pass.
            send_command(c, "STATUS#");
            c.last_status_request = clock_now();
        }
    }
    sync_device_files(c);
}

void process_current_packet(Connection &c)
{
    Packet &p = current_packet(c);
    const uint8_t *trailer = packet_trailer(c.current);
    if (trailer[4] != 0x0D || trailer[5] != 0x0A)
        log_line(c, "invalid footer bytes or checksum.\n");
    else if (!is_v2(p) && crc16(p) != crc16_from_wire(trailer + 2))
        log_line(c, "invalid footer bytes or checksum.\n");

    if (p.head.start[0] == kShortStart)
        process_v1(c);
    else
        process_v2(c);
}

void log_current_packet(Connection &c)
{
    if (!log_enabled(c))
        return;
    const Packet &p = current_packet(c);
    log_line(c, "current packet: ");
    log_array(c, reinterpret_cast<const uint8_t *>(&p.head), kShortHeader);
    log_array(c, packet_data(c.current), data_length(p));
    log_array(c, packet_trailer(c.current), kTrailer);
    logprintf(c, "\n");
}

/* ---- dispatch and login */

void process_v1(Connection &c)
{
    Packet &p = current_packet(c);
    switch (p.head.protocol) {
    case 0x01:
        init_imei(c);
        break;
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x16:
    case 0x22:
    case 0x26:
        process_information_package(c, p);
        break;
    case 0x13:
        if (data_length(p) >= kStatusWordSize)
            print_status_info(c, p.data);
        send_data_packet(c, create_response(p.head.protocol, p.serial));
        break;
    default:
        break;
    }
}

int64_t fileModifiedAgo(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return INT64_MAX;  // no file yet: as old as can be
    return clock_now() - static_cast<int64_t>(st.st_mtime);
}

static void build_path(char *out, const char *imei, const char *suffix)
{
    snprintf(out, kPathSize, "./%s%s", imei, suffix);
}

void init_imei(Connection &c)
{
    Packet &p = current_packet(c);
    size_t d = data_length(p);
    if (d < kImeiBytes) {
        log_line(c, "login packet too short: %zu data bytes\n", d);
        return;
    }
    convert_imei(p.data, c.imei);
    build_path(c.gps_path, c.imei, ".gps.txt");
    build_path(c.log_path, c.imei, ".log.txt");
    build_path(c.event_path, c.imei, ".event.txt");
    build_path(c.command_output_path, c.imei, ".command-output.txt");
    build_path(c.status_path, c.imei, ".status.txt");
    build_path(c.command_path, c.imei, ".command.txt");
    c.logged_in = 1;
    command_watch_start(c);

    log_line(c, "imei recieved: %s \n", c.imei);
    send_data_packet(c, create_response(p.head.protocol, p.serial));

    if (fileModifiedAgo(c.gps_path) <= kSetupAgeLimit)
        return;
    static const char *const before_server[] = {"MUTESW,ON#", "TASK,ON#", "MODE,1,40#",
                                                "GPSMODE,2#", "SPEED,1,100#", "POWERALM,OFF#"};
    static const char *const after_server[] = {"GMT,W,1,0#", "SENALM,ON#"};
    for (const char *cmd : before_server)
        send_command(c, cmd);
    if (settings().server_host[0] != '\0') {
        char server[kServerHostMax + 32];
        snprintf(server, sizeof server, "SERVER,1,%s,%d,0#", settings().server_host, settings().port);
        send_command(c, server);
    }
    for (const char *cmd : after_server)
        send_command(c, cmd);
}
