// SPDX-License-Identifier: Apache-2.0
// Long-form packets: their dispatcher, the text dump of their data, and the
// tracker's command responses recorded in the log, command-output and status
// files.
#pragma once

#include <cstdint>

struct Connection;
struct Inbound;

// The long-form dispatcher: every packet's data is dumped as text, and a
// command response is recorded.
void process_v2(Connection &c, const Inbound &in, int64_t now);
void log_current_packet_ascii(Connection &c, const Inbound &in, int64_t now);
// A command response: its text, with the tracker's padding taken out, goes to
// the diagnostic log and the command-output file, and to the status file when
// it begins with "Battery:".
void process_command_response(Connection &c, const Inbound &in, int64_t now);
