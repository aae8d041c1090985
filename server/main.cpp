// tracker_server's entry point: the settings from the environment, then the listener.
#include "sock_server.h"
#include "util.h"

#include <cstdio>

int main(int, char **)
{
    // Operators read the console through a journal or a pipe: one line at a
    // time, as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    char err[256];
    if (!settings_from_env(settings(), err, sizeof err)) {
        fprintf(stderr, "%s\n", err);
        return 1;
    }
    if (settings().server_host[0] == '\0')
        fprintf(stderr, "TRACKER_SERVER_HOST is not set: trackers are not told which server to report to\n");

    run_server();
    return 0;
}
