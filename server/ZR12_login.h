// SPDX-License-Identifier: Apache-2.0
// The login packet: the device's IMEI and file paths, the login reply, and the
// setup commands sent to a tracker that has not reported lately.
#pragma once

#include <cstdint>

struct Connection;
struct Inbound;

constexpr int64_t kSetupAgeLimit = 300;  // location file age that suppresses setup

void init_imei(Connection &c, const Inbound &in, int64_t now);
// Seconds from the file's last modification to now; INT64_MAX when it is missing.
int64_t fileModifiedAgo(const char *path, int64_t now);
