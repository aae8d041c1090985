// SPDX-License-Identifier: Apache-2.0
// Simulator benchmark: what tracker_sim itself costs, and how fast the server
// stores reports when tracker_sim drives it.
//
//   sim_bench [--only idle|reporting|ingest] [--idle N] [--reporting N] [--ingest N]
//             [--settle S] [--measure S] [--server PATH] [--sim PATH]
//
// idle:      N trackers (default 10,000) log in and stay silent (--interval 0);
//            tracker_sim's CPU over the measuring interval.
// reporting: N trackers (default 1,000) report every second; tracker_sim's
//            CPU, and the reports the server stored meanwhile.
// ingest:    N trackers (default 100) report every 10 ms, more than the
//            server can store; the rate at which location lines are stored.
// Each scenario runs its own tracker_server in a temporary directory.

#include "files.h"
#include "harness.h"
#include "proc_stats.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef TRACKER_SERVER_PATH
#define TRACKER_SERVER_PATH "tracker_server"
#endif
#ifndef TRACKER_SIM_PATH
#define TRACKER_SIM_PATH "tracker_sim"
#endif

namespace {

struct Settings {
    std::string server = TRACKER_SERVER_PATH;
    std::string sim = TRACKER_SIM_PATH;
    double settle = 5;
    double measure = 10;
};

// Files in dir whose names end in suffix, and the lines they hold (when asked).
struct FileCount {
    size_t files = 0;
    size_t lines = 0;
};

FileCount count_files(const std::string &dir, const char *suffix, bool lines)
{
    FileCount fc;
    size_t sl = strlen(suffix);
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return fc;
    char buf[65536];
    while (dirent *e = readdir(d)) {
        size_t nl = strlen(e->d_name);
        if (nl <= sl || strcmp(e->d_name + nl - sl, suffix) != 0)
            continue;
        fc.files++;
        if (!lines)
            continue;
        int fd = open((dir + "/" + e->d_name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; i++)
                fc.lines += buf[i] == '\n';
        close(fd);
    }
    closedir(d);
    return fc;
}

// tracker_sim as a child process, started through the test kit: its stderr
// in a file, its own temporary directory.
struct Sim {
    std::unique_ptr<tracker::ServerProcess> process;

    bool start(const Settings &s, const tracker::ServerProcess &server, const std::vector<std::string> &args)
    {
        std::vector<std::string> all = {"--port", std::to_string(server.port())};
        all.insert(all.end(), args.begin(), args.end());
        try {
            process = std::make_unique<tracker::ServerProcess>(
                tracker::ServerOptions().with_binary(s.sim).with_args(all).not_waiting().on_real_clock());
        } catch (const std::exception &e) {
            fprintf(stderr, "%s\n", e.what());
            return false;
        }
        return true;
    }
    pid_t pid() const { return process ? process->pid() : -1; }
    bool running() const { return process && !process->wait_exit(0).has_value(); }
    // Interrupts it and waits for its final line. Returns that line.
    std::string stop(double timeout)
    {
        if (!process)
            return "";
        kill(process->pid(), SIGINT);
        process->wait_exit(static_cast<int>(timeout * 1000));
        process->stop();
        std::string text = process->stderr_text();
        process.reset();
        size_t at = text.rfind("tracker_sim: done");
        return at == std::string::npos ? "(no final summary; stderr: " + text + ")" : text.substr(at);
    }
};

// Waits until every tracker has logged in: the server writes the login line
// into each device's log file, which it creates then.
bool wait_logged_in(const tracker::ServerProcess &server, const Sim &sim, size_t n, double timeout, double &took)
{
    double t0 = bench::now_seconds();
    double end = t0 + timeout;
    size_t last = 0;
    double last_print = t0;
    while (bench::now_seconds() < end && !bench::stop_requested() && sim.running()) {
        size_t got = count_files(server.dir(), ".log.txt", false).files;
        if (got >= n) {
            took = bench::now_seconds() - t0;
            return true;
        }
        if (bench::now_seconds() - last_print >= 5 && got != last) {
            printf("  %zu logged in (%.0f s)\n", got, bench::now_seconds() - t0);
            last = got;
            last_print = bench::now_seconds();
        }
        bench::sleep_for(0.2);
    }
    return false;
}

uint64_t rss_kb(pid_t pid)
{
    uint64_t kb = 0;
    return bench::read_rss_kb(pid, kb) ? kb : 0;
}

struct Measured {
    double wall = 0;
    double sim_cpu = 0;     // seconds
    double server_cpu = 0;  // seconds, parent and children
    size_t lines_before = 0, lines_after = 0;
};

Measured measure(const tracker::ServerProcess &server, const Sim &sim, double seconds, bool count_lines)
{
    Measured m;
    bench::Snapshot sv0 = bench::take_snapshot(server.pid());
    bench::ProcSample s0, s1;
    if (count_lines)
        m.lines_before = count_files(server.dir(), ".gps.txt", true).lines;
    bench::read_proc_sample(sim.pid(), s0);
    double t0 = bench::now_seconds();
    bench::sleep_for(seconds);
    bench::read_proc_sample(sim.pid(), s1);
    m.wall = bench::now_seconds() - t0;
    if (count_lines)
        m.lines_after = count_files(server.dir(), ".gps.txt", true).lines;
    bench::Snapshot sv1 = bench::take_snapshot(server.pid());
    bench::CpuDelta d = bench::cpu_between(sv0, sv1, server.pid());
    m.sim_cpu = s1.run_ns > 0 ? static_cast<double>(s1.run_ns - s0.run_ns) / 1e9
                              : static_cast<double>(s1.ticks - s0.ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    m.server_cpu = bench::cpu_seconds(d);
    return m;
}

// One scenario: server, simulator, wait for the logins, settle, measure.
bool scenario(const Settings &s, const char *name, size_t n, const std::vector<std::string> &args, double settle,
              bool count_lines, Measured &m, std::string &summary, double &login_took, uint64_t &sim_rss)
{
    printf("\n== %s: %zu trackers, tracker_sim %s ==\n", name, n, [&] {
        std::string joined;
        for (auto &a : args)
            joined += a + " ";
        return joined;
    }().c_str());
    std::unique_ptr<tracker::ServerProcess> started = bench::start_server(s.server, {}, false);
    if (!started)
        return false;
    tracker::ServerProcess &server = *started;
    Sim sim;
    if (!sim.start(s, server, args)) {
        fprintf(stderr, "cannot start %s\n", s.sim.c_str());
        return false;
    }
    if (!wait_logged_in(server, sim, n, 600, login_took)) {
        summary = sim.stop(30);
        fprintf(stderr, "not every tracker logged in; %s", summary.c_str());
        return false;
    }
    printf("  all %zu logged in after %.1f s; settling %.0f s\n", n, login_took, settle);
    bench::sleep_for(settle);
    m = measure(server, sim, s.measure, count_lines);
    sim_rss = rss_kb(sim.pid());
    summary = sim.stop(60);
    server.stop();
    return true;
}

void print_usage()
{
    printf("usage: sim_bench [--only idle|reporting|ingest] [--idle N] [--reporting N] [--ingest N] [--settle S] "
           "[--measure S] [--server PATH] [--sim PATH]\n");
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::Flags flags(argc, argv);
    auto unknown = flags.unknown({"only", "idle", "reporting", "ingest", "settle", "measure", "server", "sim", "help"});
    if (!unknown.empty() || flags.has("help")) {
        for (auto &u : unknown)
            fprintf(stderr, "unknown argument: %s\n", u.c_str());
        print_usage();
        return unknown.empty() ? 0 : 2;
    }
    Settings s;
    s.server = flags.get_string("server", s.server);
    s.sim = flags.get_string("sim", s.sim);
    s.settle = flags.get_double("settle", s.settle);
    s.measure = flags.get_double("measure", s.measure);
    const std::string only = flags.get_string("only", "");
    const size_t idle_n = static_cast<size_t>(flags.get_long("idle", 10000));
    const size_t reporting_n = static_cast<size_t>(flags.get_long("reporting", 1000));
    const size_t ingest_n = static_cast<size_t>(flags.get_long("ingest", 100));
    bench::install_stop_handlers();
    // The simulator and the server each need a descriptor per tracker; the
    // limit raised here is inherited by both.
    size_t most = std::max(idle_n, std::max(reporting_n, ingest_n));
    if (bench::raise_nofile_limit(most + 64) < most + 64) {
        fprintf(stderr, "open-file limit too low for %zu trackers\n", most);
        return 1;
    }
    bool ok = true;
    Measured m;
    std::string summary;
    double took = 0;
    uint64_t rss = 0;

    if (only.empty() || only == "idle") {
        if (scenario(s, "idle", idle_n, {"--trackers", std::to_string(idle_n), "--interval", "0"}, s.settle, false, m,
                     summary, took, rss)) {
            printf("tracker_sim CPU, idle:       %.4f s over %.1f s = %.3f%% of one core (%.2f us per tracker per "
                   "second)\n",
                   m.sim_cpu, m.wall, 100 * m.sim_cpu / m.wall, 1e6 * m.sim_cpu / m.wall / static_cast<double>(idle_n));
            printf("tracker_sim RSS:             %llu kB (%.2f kB per tracker)\n", static_cast<unsigned long long>(rss),
                   static_cast<double>(rss) / static_cast<double>(idle_n));
            printf("server CPU meanwhile:        %.4f s\n", m.server_cpu);
            printf("logins:                      %zu in %.1f s (%.0f per second)\n", idle_n, took,
                   static_cast<double>(idle_n) / took);
            printf("%s", summary.c_str());
        } else {
            ok = false;
        }
    }
    if (ok && (only.empty() || only == "reporting")) {
        if (scenario(s, "reporting", reporting_n,
                     {"--trackers", std::to_string(reporting_n), "--interval", "1"}, s.settle, true, m, summary, took,
                     rss)) {
            double stored = static_cast<double>(m.lines_after - m.lines_before) / m.wall;
            printf("tracker_sim CPU, reporting:  %.3f s over %.1f s = %.2f%% of one core (%.2f us per report)\n",
                   m.sim_cpu, m.wall, 100 * m.sim_cpu / m.wall, 1e6 * m.sim_cpu / (stored * m.wall));
            printf("reports stored per second:   %.0f (%zu trackers, one report a second each)\n", stored, reporting_n);
            printf("server CPU meanwhile:        %.3f s = %.0f%% of one core\n", m.server_cpu,
                   100 * m.server_cpu / m.wall);
            printf("tracker_sim RSS:             %llu kB\n", static_cast<unsigned long long>(rss));
            printf("%s", summary.c_str());
        } else {
            ok = false;
        }
    }
    if (ok && (only.empty() || only == "ingest")) {
        // Every tracker offers 100 reports a second: the server is the limit.
        if (scenario(s, "ingest", ingest_n, {"--trackers", std::to_string(ingest_n), "--interval", "0.01"}, 1, true,
                     m, summary, took, rss)) {
            double stored = static_cast<double>(m.lines_after - m.lines_before) / m.wall;
            printf("reports stored per second:   %.0f (server saturated: %zu trackers offer %.0f per second)\n",
                   stored, ingest_n, static_cast<double>(ingest_n) * 100);
            printf("server CPU meanwhile:        %.3f s = %.0f%% of one core, %.1f us per report\n", m.server_cpu,
                   100 * m.server_cpu / m.wall, 1e6 * m.server_cpu / (stored * m.wall));
            printf("tracker_sim CPU meanwhile:   %.3f s = %.0f%% of one core\n", m.sim_cpu, 100 * m.sim_cpu / m.wall);
            printf("%s", summary.c_str());
        } else {
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
