// SPDX-License-Identifier: Apache-2.0
// tracker_web: the data folder served to a browser. The settings come from
// the environment, as the service's settings file gives them.
#include "web_data.h"
#include "web_server.h"

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr char kUsage[] = "usage: tracker_web [--help] [--version]\n";
constexpr char kHelp[] =
    "Serves the data folder of tracker_server to a browser: a live map of the\n"
    "fleet, each device's track, and commands. Its settings come from the\n"
    "environment:\n"
    "\n"
    "  WEB_LISTEN       ADDRESS:PORT to listen on, [ADDRESS]:PORT for IPv6\n"
    "                   (default 127.0.0.1:8080)\n"
    "  WEB_DATA_DIR     the folder the server writes (default: the current one)\n"
    "  WEB_USERS_FILE   name:hash lines (hashes by mkpasswd); without it no\n"
    "                   login is asked, only a loopback address is listened on\n"
    "                   and no command can be sent\n"
    "  WEB_TILE_URL     a tile server's URL template, such as\n"
    "                   https://tile.example.org/{z}/{x}/{y}.png (default: none,\n"
    "                   a plain background with a graticule)\n"
    "  WEB_SILENT       an online device without a report for this long is shown\n"
    "                   silent (default 15m)\n"
    "  WEB_ASSETS_DIR   the pages' own files (default " WEB_ASSETS_DEFAULT ")\n"
    "  WEB_LEAFLET_DIR  Leaflet's files (default /usr/share/javascript/leaflet)\n"
    "\n"
    "  -h, --help       print this help and exit\n"
    "      --version    print the program's name and version and exit\n";
// Tells a wrong command line apart from a start that failed, which exits with 1.
constexpr int kExitUsage = 2;
// Threads for the requests; every open live stream holds one of them.
constexpr size_t kWorkers = 16;

// Makes a value from the environment safe to print on one line.
std::string printable(const std::string &text)
{
    std::string out;
    // The cast keeps bytes from 0x80 up, and with them UTF-8 text, from counting as negative and
    // being replaced. A line feed inside a value becomes a question mark.
    for (char c : text)
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    // The first argument decides, before any setting is read, so help and version work with a
    // broken environment too.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(kUsage, stdout);
            fputs(kHelp, stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("tracker_web %s\n", GATEWAY_VERSION);
            return 0;
        }
        fprintf(stderr, "tracker_web: unknown argument \"%s\"\n", printable(arg).c_str());
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    // Line buffering makes the start and stop lines appear at once even when the output is a pipe
    // or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Static, so that it outlives the watch thread and the request handlers, which hold references
    // into it.
    static web_app app;
    app.settings.assets_dir = WEB_ASSETS_DEFAULT;
    std::string error_line;
    if (!load_settings(app.settings, error_line)) {
        // The final line feed is cut off first, since printable() would turn it into a question
        // mark, and is put back afterwards.
        fputs(printable(error_line.substr(0, error_line.size() - 1)).append("\n").c_str(), stderr);
        return 1;
    }
    const web_settings &s = app.settings;
    if (s.users_file.empty() && !is_loopback(s.listen_host)) {
        fprintf(stderr,
                "tracker_web: WEB_USERS_FILE is not set: without logins only a loopback address is listened on, "
                "not %s\n",
                s.listen_host.c_str());
        return 1;
    }
    if (!s.users_file.empty() && !load_users(s.users_file, app.users, error_line)) {
        fputs(printable(error_line.substr(0, error_line.size() - 1)).append("\n").c_str(), stderr);
        return 1;
    }
    // Stays open while the program runs: the handlers reach the devices' files through it.
    app.dir_fd = open(s.data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (app.dir_fd < 0) {
        fprintf(stderr, "tracker_web: WEB_DATA_DIR %s: %s\n", printable(s.data_dir).c_str(), strerror(errno));
        return 1;
    }
    if (!load_assets(app, error_line)) {
        fputs(printable(error_line.substr(0, error_line.size() - 1)).append("\n").c_str(), stderr);
        return 1;
    }

    // The signals are taken by one thread of their own: the others, the
    // server's among them, never see one.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // New threads inherit this mask, so it must be set before the watch, the server or the stopper
    // starts one. Otherwise a signal could end the process instead of reaching sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the browser has closed then fails with an error instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    data_watch watch;
    std::string why;
    if (!watch.start(s.data_dir, app.hub, app.fleet, why)) {
        fprintf(stderr, "tracker_web: cannot watch %s: %s\n", printable(s.data_dir).c_str(), why.c_str());
        return 1;
    }

    httplib::Server server;
    // With 200 streams open, 16 of the 216 threads are still free for ordinary requests. The
    // library takes ownership of the pool.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers + kMaxStreams); };
    server.set_payload_max_length(64 * 1024);
    server.set_read_timeout(10, 0);
    install_routes(server, app);
    // Binding is kept apart from listening so that a port in use is reported here, before the
    // stopper thread exists and would have to be joined.
    if (!server.bind_to_port(s.listen_host, s.port)) {
        fprintf(stderr, "tracker_web: cannot listen on %s port %d: %s\n", s.listen_host.c_str(), s.port,
                strerror(errno));
        return 1;
    }
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // The hub goes first: it wakes the streams waiting in take(), whose threads the server
        // would otherwise wait for while shutting down.
        app.hub.stop();
        server.stop();
    });
    // A colon in the host means an IPv6 address, which needs brackets in a URL to set it apart
    // from the port.
    bool v6 = s.listen_host.find(':') != std::string::npos;
    printf("tracker_web: serving %s on http://%s%s%s:%d/%s\n", printable(s.data_dir).c_str(), v6 ? "[" : "",
           s.listen_host.c_str(), v6 ? "]" : "", s.port, app.users.empty() ? " without logins" : "");
    // Blocks until server.stop() is called or listening fails.
    bool ok = server.listen_after_bind();
    app.hub.stop();
    watch.stop();
    if (!ok) {
        // listen ended without a signal: the stopper is still waiting.
        pthread_kill(stopper.native_handle(), SIGTERM);
    }
    stopper.join();
    printf("tracker_web: stopped\n");
    return ok ? 0 : 1;
}
