// SPDX-License-Identifier: Apache-2.0
// The listener with its fork-per-connection accept loop (the parent), and the
// connection loop that serves one tracker (the child).
#pragma once

#include <cstdint>

struct Connection;

/* ---- parent */

// Returns only when the listening socket cannot be set up.
void run_server();
// The listening descriptor, or -1 after a failure line on standard error.
int create_server_sock(const char *address, int port);
// The backlog to listen with: the setting, capped by the kernel's
// net.core.somaxconn; 0 asks for that cap.
int listen_backlog(long setting, long somaxconn);

/* ---- child */

// Serves the connection set up at now until it ends; never returns.
[[noreturn]] void process_thread(Connection &c, int64_t now);
