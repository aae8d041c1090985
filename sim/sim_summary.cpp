// SPDX-License-Identifier: Apache-2.0
// Fault counting with once-only lines, and the summary line.
#include "sim_summary.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Counts faults while letting only the first of each sort through as a line, and formats the
// counters as a summary. A fault is added to the error count before the log is consulted, so the
// total is complete however few lines appeared. Neither function prints by itself: a fault line
// goes to the log's callback, the summary into the caller's buffer.
void sim_fault(SimFaultLog &log, SimCounters &counters, SimFault kind, int err)
{
    counters.errors++;
    size_t k = static_cast<size_t>(kind);
    // Values outside 1 to 255, including 0 for no errno, share slot 256, the extra entry at the
    // end of each row.
    int e = err > 0 && err < kSimErrnoShown ? err : kSimErrnoShown;
    if (k >= kSimFaultKinds || log.seen[k][e])
        return;
    // Marked even when there is no callback, so a callback set later does not get this line.
    log.seen[k][e] = true;
    if (log.line == nullptr)
        return;
    char text[512];
    const char *why = err != 0 ? strerror(err) : "";
    switch (kind) {
    case SimFault::connect_failed:
        snprintf(text, sizeof text, "tracker_sim: connect to %s failed: %s\n", log.where, why);
        break;
    case SimFault::connection_lost:
        snprintf(text, sizeof text, "tracker_sim: connection to %s lost: %s\n", log.where, why);
        break;
    case SimFault::server_closed:
        snprintf(text, sizeof text, "tracker_sim: the server closed a connection\n");
        break;
    case SimFault::login_timeout:
        snprintf(text, sizeof text, "tracker_sim: no login reply in time\n");
        break;
    case SimFault::bad_bytes:
        snprintf(text, sizeof text, "tracker_sim: bytes from the server that start no packet\n");
        break;
    case SimFault::bad_packet:
        snprintf(text, sizeof text, "tracker_sim: packet from the server with a wrong checksum, wrong stop bytes "
                                    "or of an unknown kind\n");
        break;
    case SimFault::queue_full:
        snprintf(text, sizeof text, "tracker_sim: send queue full, packet left out\n");
        break;
    }
    log.line(log.ctx, text);
}

size_t sim_summary_line(const SimCounters &c, int64_t elapsed_s, bool final, char *out, size_t size)
{
    char when[64];
    if (final)
        snprintf(when, sizeof when, "done after %" PRId64 " s", elapsed_s);
    else
        snprintf(when, sizeof when, "%" PRId64 " s", elapsed_s);
    int n = snprintf(out, size,
                     "tracker_sim: %s: connected %" PRIu32 ", logged in %" PRIu32 ", reports sent %" PRIu64
                     ", replies %" PRIu64 ", commands answered %" PRIu64 ", reconnects %" PRIu64 ", errors %" PRIu64
                     "\n",
                     when, c.connected, c.logged_in, c.reports, c.replies, c.commands, c.reconnects, c.errors);
    if (n < 0)
        return 0;
    // snprintf returns the length it wanted: a 130-character line in a buffer of 100 yields 99,
    // the characters really stored.
    return static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size - 1;
}
