// The device protocol: the protocol step that frames inbound bytes and
// dispatches packets, the login, the reports, and the command channel.
#pragma once

#include <cstddef>
#include <cstdint>

struct Connection;
struct Packet;

constexpr int64_t kStatusRequestInterval = 300;  // seconds of empty input buffer
constexpr int64_t kSetupAgeLimit = 300;          // location file age that suppresses setup
constexpr size_t kGpsInfoSize = 18;
constexpr size_t kStatusWordSize = 4;
constexpr size_t kReportRecordSize = 6 + 255;

/* ---- ZR12_protocol.cpp: protocol step and dispatch */

// One step: frames and handles at most one packet, or drops one stray byte,
// or does the idle duties (command-file poll, status request). Every line it
// wrote is durable when it returns.
void process(Connection &c);
// True while a call of process would act at once: a whole packet or a stray
// byte at the front of in_buf, or a due command poll on an idle line.
bool process_has_work(const Connection &c);
void process_current_packet(Connection &c);
void log_current_packet(Connection &c);

void process_v1(Connection &c);
void init_imei(Connection &c);
// Wall-clock seconds since the file was last modified.
int64_t fileModifiedAgo(const char *path);

/* ---- ZR12_reports.cpp: location, alarm and status reports */

void process_information_package(Connection &c, const Packet &packet);
// record: the report record, holding len data bytes from its start.
void print_gps_info(Connection &c, const uint8_t *record, size_t len);
void process_alarm(Connection &c, const uint8_t *record, size_t len);
void print_status_info(Connection &c, const uint8_t *status_info);

/* ---- ZR12_commands.cpp: command channel */

void process_command_file(Connection &c);
void process_v2(Connection &c);
void log_current_packet_ascii(Connection &c);
