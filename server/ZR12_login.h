// SPDX-License-Identifier: Apache-2.0
// Short-form packets: the dispatcher by protocol number, and the login packet
// with the device's IMEI and file paths, the login reply, and the setup
// commands sent to a tracker that has not reported lately.
#pragma once

#include <cstdint>

struct Connection;
struct Inbound;

constexpr int64_t kSetupAgeLimit = 300;  // location file age that suppresses setup

// The short-form dispatcher: hands the packet to the handler of its protocol
// number (the login, the reports) and answers a status packet; every other
// number is ignored.
void process_v1(Connection &c, const Inbound &in, int64_t now);
void init_imei(Connection &c, const Inbound &in, int64_t now);
// Seconds from the file's last modification to now; INT64_MAX when it is missing.
int64_t fileModifiedAgo(const char *path, int64_t now);
