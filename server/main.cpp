// SPDX-License-Identifier: Apache-2.0
// tracker_server's entry point: the settings from the environment, then the listener.
#include "allow_list.h"
#include "proc_title.h"
#include "sock_server.h"
#include "util.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr char kUsage[] = "usage: tracker_server [--help] [--version]\n";
constexpr char kHelp[] =
    "Serves GPS trackers speaking ZR12 over TCP, one process per connection, and\n"
    "stores their reports in per-device files in the working directory.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the program's name and version and exit\n"
    "\n"
    "Settings come from the environment: TRACKER_PORT, TRACKER_LISTEN,\n"
    "TRACKER_SERVER_HOST, TRACKER_BACKLOG, TRACKER_RESOLVE_NAMES,\n"
    "TRACKER_MAX_CONNECTIONS, TRACKER_MAX_PER_SOURCE,\n"
    "TRACKER_LOGIN_TIMEOUT, TRACKER_PROXY_PROTOCOL, TRACKER_PROXY_FROM,\n"
    "TRACKER_ALLOWED_IMEIS, TRACKER_DIAGNOSTIC_LOG,\n"
    "TRACKER_MIN_FREE_MB, TRACKER_METRICS_FILE, TRACKER_METRICS_INTERVAL;\n"
    "see tracker_server(8).\n";
constexpr int kExitUsage = 2;

// The server takes no arguments of its own: a service manager starts it bare
// and sets its environment. Returns -1 to go on serving, else the exit status.
int read_arguments(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            fputs(kHelp, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("tracker_server %s\n", GATEWAY_VERSION);
            return 0;
        }
        // Anything else that looks like an option is a mistake worth
        // stopping for; other words are ignored, as they always were.
        if (argv[i][0] == '-') {
            fprintf(stderr, "tracker_server: unknown option %s\n", argv[i]);
            fputs(kUsage, stderr);
            return kExitUsage;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = read_arguments(argc, argv);
    if (status >= 0)
        return status;

    // Operators read the console through a journal or a pipe: one line at a
    // time, as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    char err[256];
    if (!settings_from_env(settings(), err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    // A missing or broken allow-list stops the server: serving every tracker
    // when the operator meant to restrict them would be worse.
    if (settings().allowed_imeis[0] != '\0') {
        char reason[kSettingPathMax + 128];
        if (!allow_list_load(settings().allowed_imeis, reason, sizeof reason)) {
            fprintf(stderr, "%s\n", reason);
            return 1;
        }
    }
    if (settings().server_host[0] == '\0')
        fprintf(stderr, "TRACKER_SERVER_HOST is not set: trackers are not told which server to report to\n");

    // The time zone is read once here, before any child exists: each child
    // would otherwise read it again at its first time stamp.
    tzset();
    // Last, once everything has read the environment: each connection's
    // process shows its tracker in ps and top.
    proc_title_init(argc, argv);
    run_server();
    return 0;
}
