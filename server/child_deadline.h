// SPDX-License-Identifier: Apache-2.0
// The time rules of a connection's child: when the tracker has been silent
// too long or has not logged in in time, and when the next rule may act, so
// that an idle child sleeps until then.
#pragma once

#include <cstdint>

struct Connection;

constexpr long kIdleLimit = 310;  // seconds without received bytes

// True when the connection has been set up longer than a tracker may take
// to log in, without logging in.
bool login_overdue(const Connection &c);

// The next monotonic second at which a time rule may act: the idle limit,
// the device files' next attempt, the end of a run of stray bytes, the
// status request on an empty input buffer, the login deadline, or a look at
// the command file where no watch tells of changes. now is the wall clock.
int64_t next_deadline(const Connection &c, int64_t now);
