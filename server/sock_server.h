// SPDX-License-Identifier: Apache-2.0
// The listener with its fork-per-connection accept loop (the parent), and the
// connection loop that serves one tracker (the child).
#pragma once

#include "listen_list.h"

#include <cstdint>

struct Connection;

/* ---- parent */

// Returns only when a listening socket cannot be set up.
void run_server();
// A listening descriptor on address and port, or -1 after a failure line on
// standard error. "::" takes IPv4 connections too.
int create_server_sock(const ListenAddress &address, int port);

/* ---- child */

// Serves the connection set up at now until it ends; never returns.
[[noreturn]] void process_thread(Connection &c, int64_t now);
