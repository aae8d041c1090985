// SPDX-License-Identifier: Apache-2.0
// Every program's front door: --help, --version and a bad option, the same
// way in each. The programs are run for real, their streams caught in files.
#include "files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct program {
    const char *name;
    const char *path;
    // Every option the program takes, each of which --help must name.
    std::vector<std::string> options;
};

const std::vector<program> &programs()
{
    static const std::vector<program> list = {
        {"tracker_server", TRACKER_SERVER_PATH, {"--help", "--version"}},
        {"timesift", TIMESIFT_PATH, {"--linear", "--help", "--version"}},
        {"tracker_export", TRACKER_EXPORT_PATH, {"--format", "--from", "--to", "--linear", "--help", "--version"}},
        {"tracker_sim", TRACKER_SIM_PATH,
         {"--host", "--port", "--trackers", "--interval", "--route", "--duration", "--imei-base", "--storm", "--help",
          "--version"}},
        {"tracker_fleet", TRACKER_FLEET_PATH,
         {"--json", "--prometheus", "--online", "--offline", "--silent", "--sort", "--output", "--help", "--version"}},
#ifdef TRACKER_FORWARD_PATH
        {"tracker_forward", TRACKER_FORWARD_PATH, {"--help", "--version"}},
#endif
#ifdef TRACKER_WEB_PATH
        {"tracker_web", TRACKER_WEB_PATH, {"--help", "--version"}},
#endif
    };
    return list;
}

struct run_result {
    int status = -1;
    std::string out, err;
};

// Runs the program with one argument in a fresh folder, standard input
// closed; the exit status, or -1 when it did not exit on its own.
run_result run(const program &p, const std::string &arg)
{
    char dir_template[] = "/tmp/command_line_test.XXXXXX";
    const char *dir = mkdtemp(dir_template);
    if (dir == nullptr)
        return {};
    std::string out_path = std::string(dir) + "/out", err_path = std::string(dir) + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(dir) != 0)
            _exit(126);
        execl(p.path, p.path, arg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    run_result r;
    int wstatus = 0;
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus))
        r.status = WEXITSTATUS(wstatus);
    r.out = tracker::read_file(out_path);
    r.err = tracker::read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(dir);
    return r;
}

std::string first_line(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

TEST(CommandLine, HelpPrintsTheUsageAndEveryOptionOnStandardOutput)
{
    for (const program &p : programs()) {
        SCOPED_TRACE(p.name);
        run_result r = run(p, "--help");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(first_line(r.out).rfind(std::string("usage: ") + p.name + " ", 0), 0u) << r.out;
        for (const std::string &option : p.options)
            EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing from:\n" << r.out;
    }
}

// The settings a program reads from the environment, as its code names them.
std::set<std::string> settings_read_by(const std::string &source, const std::string &prefix)
{
    std::string code = tracker::read_file(source);
    std::set<std::string> names;
    // Each quoted name: a quote, the prefix, capitals and underscores, a quote.
    for (size_t at = code.find("\"" + prefix); at != std::string::npos; at = code.find("\"" + prefix, at + 1)) {
        size_t end = at + 1;
        while (end < code.size() && (isupper(static_cast<unsigned char>(code[end])) || code[end] == '_'))
            end++;
        if (end < code.size() && code[end] == '"')
            names.insert(code.substr(at + 1, end - at - 1));
    }
    return names;
}

TEST(CommandLine, HelpNamesEverySettingTheProgramReads)
{
    struct {
        const char *program;
        std::string source, prefix;
        std::set<std::string> not_settings;
    } cases[] = {
        {"tracker_server", SOURCE_DIR "/server/util.cpp", "TRACKER_", {}},
        // The password is refused from the environment, with a warning.
        {"tracker_forward", SOURCE_DIR "/forward/forward_settings.cpp", "FORWARD_", {"FORWARD_MQTT_PASSWORD"}},
        {"tracker_web", SOURCE_DIR "/web/web_settings.cpp", "WEB_", {}},
    };
    for (const auto &c : cases)
        for (const program &p : programs()) {
            if (c.program != std::string(p.name))
                continue;
            SCOPED_TRACE(p.name);
            std::set<std::string> names = settings_read_by(c.source, c.prefix);
            EXPECT_FALSE(names.empty()) << c.source;
            std::string help = run(p, "--help").out;
            for (const std::string &setting : names) {
                if (!c.not_settings.count(setting)) {
                    EXPECT_NE(help.find(setting), std::string::npos) << setting << " missing from:\n" << help;
                }
            }
        }
}

TEST(CommandLine, VersionPrintsTheNameAndTheProjectVersion)
{
    for (const program &p : programs()) {
        SCOPED_TRACE(p.name);
        run_result r = run(p, "--version");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(p.name) + " " + GATEWAY_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// Exit status 2, nothing on standard output, and on standard error one line
// that names the program and the argument, then the usage line alone.
void expect_refused(const program &p, const run_result &r, const std::string &arg)
{
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    std::string line = first_line(r.err);
    EXPECT_EQ(line.rfind(std::string(p.name) + ": ", 0), 0u) << r.err;
    EXPECT_NE(line.find(arg), std::string::npos) << r.err;
    std::string usage = r.err.substr(line.size());
    EXPECT_EQ(usage.rfind("usage: ", 0), 0u) << r.err;
    EXPECT_EQ(usage.find('\n'), usage.size() - 1) << usage;
    EXPECT_NE(usage.find(p.name), std::string::npos) << usage;
}

TEST(CommandLine, BadOptionExitsTwoWithOneLineAndTheUsageOnStandardError)
{
    for (const program &p : programs()) {
        SCOPED_TRACE(p.name);
        expect_refused(p, run(p, "--no-such-option"), "--no-such-option");
    }
}

TEST(CommandLine, AnOptionWithoutItsValueIsRefusedLikeABadOne)
{
    // Every option that takes a value, given last with none.
    for (const program &p : programs())
        for (const std::string &option : p.options) {
            static const std::set<std::string> kFlags = {"--help",   "--version", "--linear", "--json",
                                                         "--prometheus", "--online",  "--offline"};
            if (kFlags.count(option) != 0)
                continue;
            SCOPED_TRACE(std::string(p.name) + " " + option);
            expect_refused(p, run(p, option), option);
        }
}

} // namespace
