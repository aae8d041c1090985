// SPDX-License-Identifier: Apache-2.0
// What /proc says about the server's processes: CPU time, wake-ups (context
// switches) and memory, and the difference between two snapshots.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

namespace bench {

struct ProcSample {
    uint64_t ticks = 0;         // utime + stime, clock ticks
    uint64_t run_ns = 0;        // time on a CPU from schedstat, nanoseconds (0 if unavailable)
    uint64_t voluntary = 0;     // voluntary context switches (wake-ups after a wait)
    uint64_t involuntary = 0;
    uint64_t minor_faults = 0;  // minflt from /proc/<pid>/stat
};

bool read_proc_sample(pid_t pid, ProcSample &out);
// PSS and RSS in kB from smaps_rollup and status; false when unreadable.
bool read_pss_kb(pid_t pid, uint64_t &pss_kb);
bool read_rss_kb(pid_t pid, uint64_t &rss_kb);

// CPU of the server parent and all its children between two snapshots.
struct Snapshot {
    double at = 0;
    std::map<pid_t, ProcSample> procs;  // parent included
};
Snapshot take_snapshot(pid_t server_pid);

struct CpuDelta {
    double seconds_wall = 0;
    double cpu_seconds_ticks = 0;  // from utime+stime
    double cpu_seconds_sched = 0;  // from schedstat (more precise), 0 if unavailable
    double parent_cpu_seconds = 0;
    uint64_t voluntary = 0;         // parent included
    uint64_t parent_voluntary = 0;
    uint64_t involuntary = 0;
    size_t processes_both = 0;     // present in both snapshots
    size_t processes_gone = 0;     // in the first only (ended meanwhile: their CPU is lost)
    size_t processes_new = 0;      // in the second only (counted from zero)
    bool have_sched = false;
};
CpuDelta cpu_between(const Snapshot &a, const Snapshot &b, pid_t server_pid);
// The CPU time of a delta: from schedstat where available, else from the ticks.
double cpu_seconds(const CpuDelta &d);

} // namespace bench
