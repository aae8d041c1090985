// tracker_forward: publishes the reports stored in its working folder to an
// MQTT broker. Settings come from the environment; arguments are ignored.
#include "forward_settings.h"
#include "forwarder.h"

#include <mosquitto.h>

#include <cstdio>

int main()
{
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
    int status = forwarder_run(settings);
    mosquitto_lib_cleanup();
    return status;
}
