// SPDX-License-Identifier: Apache-2.0
// When a connection's time rules act.
#include "child_deadline.h"

#include "ZR12_protocol.h"
#include "command_channel.h"
#include "connection.h"
#include "device_files.h"
#include "stray_input.h"
#include "util.h"

#include <algorithm>

bool login_overdue(const Connection &c)
{
    long limit = settings().login_timeout;
    return !c.logged_in && limit > 0 && c.mono_now - c.started_mono > limit;
}

int64_t next_deadline(const Connection &c, int64_t now)
{
    // The device files, the stray bytes and the command file go by
    // wall-clock seconds: carried over to the monotonic clock from now.
    auto from_wall = [&](int64_t at) {
        return at == INT64_MAX ? INT64_MAX : c.mono_now + std::max<int64_t>(at - now, 0);
    };
    int64_t deadline = c.last_receive + kIdleLimit + 1;
    // While lines wait for a device file, only its next attempt and the
    // idle limit can act.
    if (device_files_blocked(c))
        return std::min(deadline, from_wall(device_files_retry_at(c)));
    deadline = std::min(deadline, from_wall(stray_count_due(c)));
    if (c.in_len == 0)
        deadline = std::min(deadline, c.status_request_mono + kStatusRequestInterval + 1);
    if (!c.logged_in && settings().login_timeout > 0)
        deadline = std::min(deadline, c.started_mono + settings().login_timeout + 1);
    return std::min(deadline, from_wall(command_look_deadline(c, now)));
}

