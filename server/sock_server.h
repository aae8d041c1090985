// The listener with its fork-per-connection accept loop (the parent), and the
// connection loop that serves one tracker (the child).
#pragma once

#include <cstdint>

struct Connection;

constexpr int kBacklog = 5;
constexpr long kIdleLimit = 310;  // seconds without received bytes

/* ---- parent */

// Returns only when the listening socket cannot be set up.
void run_server();
// The listening descriptor, or -1 after a failure line on standard error.
int create_server_sock(const char *address, int port);
// The accepted descriptor, non-blocking with keep-alive, or -1.
int wait_for_client(int server);
void set_nonblock(int fd);

/* ---- child */

// Serves the connection set up at now until it ends; never returns.
[[noreturn]] void process_thread(Connection &c, int64_t now);
