// tracker_server's entry point: the settings from the environment, then the listener.
#include "allow_list.h"
#include "proc_title.h"
#include "sock_server.h"
#include "util.h"

#include <cstdio>
#include <ctime>

int main(int argc, char **argv)
{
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
