// SPDX-License-Identifier: Apache-2.0
// What /proc says about the server's processes: CPU time, wake-ups and memory.
#include "proc_stats.h"

#include "files.h"
#include "harness.h"
#include "server_process.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>

namespace bench {

using tracker::children_of;
using tracker::read_file;

// Fails only when the stat text holds no closing parenthesis, and then leaves out untouched. A
// missing schedstat gives run_ns 0, while a missing switch count keeps the value out already had,
// so callers pass a fresh sample.
bool read_proc_sample(pid_t pid, ProcSample &out)
{
    std::string base = "/proc/" + std::to_string(pid);
    std::string s = read_file(base + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a ')', so fields can be
    // counted reliably only after the last one.
    size_t close_paren = s.rfind(')');
    if (close_paren == std::string::npos)
        return false;
    // Fields after the command name, from field 3 (state) on; minflt is
    // field 10, utime and stime are fields 14 and 15.
    std::istringstream in(s.substr(close_paren + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 10)
            out.minor_faults = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    out.ticks = utime + stime;
    std::string sched = read_file(base + "/schedstat");
    out.run_ns = sched.empty() ? 0 : std::strtoull(sched.c_str(), nullptr, 10);
    std::string status = read_file(base + "/status");
    // The leading newline keeps this from matching inside "nonvoluntary_ctxt_switches:". The 25
    // below is the length of the search text, newline and colon included, and must change with it;
    // likewise the 28 further down.
    size_t v = status.find("\nvoluntary_ctxt_switches:");
    if (v != std::string::npos)
        out.voluntary = std::strtoull(status.c_str() + v + 25, nullptr, 10);
    size_t nv = status.find("\nnonvoluntary_ctxt_switches:");
    if (nv != std::string::npos)
        out.involuntary = std::strtoull(status.c_str() + nv + 28, nullptr, 10);
    return true;
}

// Expects name with its leading newline and its colon, so that it matches only at the start of a
// line. strtoull skips the padding and stops before the unit; kb is untouched on failure.
static bool read_kb_field(const std::string &text, const char *name, uint64_t &kb)
{
    size_t at = text.find(name);
    if (at == std::string::npos)
        return false;
    kb = std::strtoull(text.c_str() + at + strlen(name), nullptr, 10);
    return true;
}

bool read_pss_kb(pid_t pid, uint64_t &pss_kb)
{
    return read_kb_field(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"), "\nPss:", pss_kb);
}

bool read_rss_kb(pid_t pid, uint64_t &rss_kb)
{
    return read_kb_field(read_file("/proc/" + std::to_string(pid) + "/status"), "\nVmRSS:", rss_kb);
}

Snapshot take_snapshot(pid_t server_pid)
{
    Snapshot s;
    std::vector<pid_t> pids = children_of(server_pid);
    pids.push_back(server_pid);
    for (pid_t p : pids) {
        ProcSample ps;
        // A process that ended after the listing has no readable stat and is left out.
        if (read_proc_sample(p, ps))
            s.procs[p] = ps;
    }
    s.at = now_seconds();
    return s;
}

// Sums the growth of each process in b. With 100 ticks per second, a process going from 250 to 400
// ticks adds 1.5 s; a new one at 40 ticks adds 0.4 s.
CpuDelta cpu_between(const Snapshot &a, const Snapshot &b, pid_t server_pid)
{
    static const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    CpuDelta d;
    d.seconds_wall = b.at - a.at;
    d.have_sched = true;
    for (const auto &[pid, second] : b.procs) {
        auto it = a.procs.find(pid);
        ProcSample first;  // zero for a process that began meanwhile
        if (it != a.procs.end()) {
            first = it->second;
            d.processes_both++;
        } else {
            d.processes_new++;
        }
        double ticks = static_cast<double>(second.ticks - first.ticks) * tick;
        double sched = static_cast<double>(second.run_ns - first.run_ns) * 1e-9;
        // One process without a schedstat time is enough to make cpu_seconds use ticks for the
        // whole delta, so the two sources are never mixed in its total.
        if (second.run_ns == 0)
            d.have_sched = false;
        d.cpu_seconds_ticks += ticks;
        d.cpu_seconds_sched += sched;
        d.voluntary += second.voluntary - first.voluntary;
        d.involuntary += second.involuntary - first.involuntary;
        if (pid == server_pid) {
            d.parent_cpu_seconds = d.have_sched ? sched : ticks;
            d.parent_voluntary = second.voluntary - first.voluntary;
        }
    }
    for (const auto &kv : a.procs)
        if (b.procs.count(kv.first) == 0)
            d.processes_gone++;
    return d;
}

double cpu_seconds(const CpuDelta &d) { return d.have_sched ? d.cpu_seconds_sched : d.cpu_seconds_ticks; }

} // namespace bench
