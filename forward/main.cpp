// SPDX-License-Identifier: Apache-2.0
// tracker_forward: publishes the reports stored in its working folder to an
// MQTT broker. Settings come from the environment; the only arguments are
// --help and --version.
#include "forward_settings.h"
#include "forwarder.h"

#include <mosquitto.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kUsage[] = "usage: tracker_forward [--help] [--version]\n";
constexpr char kHelp[] =
    "Publishes every location and event line stored in the working folder to an\n"
    "MQTT broker, at least once, and keeps its place in .tracker_forward.state;\n"
    "publishes answers and presence, and takes commands from the broker.\n"
    "\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the program's name and version and exit\n"
    "\n"
    "Settings come from the environment: FORWARD_MQTT_HOST, FORWARD_MQTT_PORT,\n"
    "FORWARD_TOPIC_PREFIX, FORWARD_MQTT_CLIENT_ID, FORWARD_MQTT_USER,\n"
    "FORWARD_MQTT_PASSWORD_FILE, FORWARD_MQTT_CAFILE, FORWARD_MAX_INFLIGHT,\n"
    "FORWARD_RETAIN_LAST, FORWARD_GATEWAY_NAME;\n"
    "see tracker_forward(1).\n";
constexpr int kExitUsage = 2;

// Returns -1 to go on, else the exit status.
int read_arguments(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            fputs(kHelp, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--version") == 0) {
            printf("tracker_forward %s\n", GATEWAY_VERSION);
            return 0;
        }
        fprintf(stderr, "tracker_forward: unknown argument %s\n", argv[i]);
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv)
{
    int status = read_arguments(argc, argv);
    if (status >= 0)
        return status;

    // Line-buffered, so each console line reaches a log file or the journal
    // whole and at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    mosquitto_lib_init();
    forward_settings settings;
    std::string err;
    std::vector<std::string> warnings;
    if (!forward_settings_from_env(settings, err, warnings)) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    for (const std::string &w : warnings)
        fprintf(stderr, "%s\n", w.c_str());
    status = forwarder_run(settings);
    mosquitto_lib_cleanup();
    return status;
}
