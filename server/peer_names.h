// SPDX-License-Identifier: Apache-2.0
// Peers' host names for the accept line, looked up beside the accept loop.
//
// A reverse look-up can take as long as the name service likes (seconds for a
// resolver that does not answer), and the parent must not stop accepting for
// it. A helper process makes the look-ups; the parent waits for an answer at
// most kNameWaitMs, and not at all while the helper is still busy with an
// earlier look-up that has gone unanswered, so a storm of connections from
// addresses without names costs at most one such wait per stuck look-up.
// Answers, late ones included, are kept for a while in a small cache.
//
// A process rather than a thread: the parent forks a child for every
// connection, and a child forked while a look-up runs must inherit none of
// the name service's locks, descriptors or memory. The helper is started
// before the listening socket exists, through a second fork, so it holds no
// listening socket and is no child of the parent (the parent's children are
// its connections). It ends when the parent's end of its socket closes, and
// a helper that ends early is started again at an accept a minute later.
#pragma once

#include "proxy_header.h"

#include <cstddef>
#include <cstdint>

constexpr int kNameWaitMs = 100;
constexpr size_t kNameMax = 256;        // a DNS name has at most 253 characters
constexpr size_t kNameCacheSlots = 256;
constexpr int64_t kNameTtl = 300;       // seconds an address's name is kept
constexpr int64_t kNoNameTtl = 60;      // seconds an address without a name is kept
constexpr int64_t kNameRestartDelay = 60;  // seconds before a helper that ended is started again

// A reverse look-up of addr (IPv4 or IPv6; its port is not looked at): true
// with the name in name, false when it has none or the look-up failed.
using name_resolver = bool (*)(const ProxyAddress &addr, char *name, size_t size);

/* ---- parent */

// Starts the helper with the system's look-up, or with resolve when given,
// and a longest wait of wait_ms (tests). False when it could not be started;
// names then stay empty until a later start succeeds.
bool peer_names_start(name_resolver resolve = nullptr, int wait_ms = kNameWaitMs);
// Closes the helper's socket, which ends it, and forgets the cache (tests).
void peer_names_stop();
// The name of addr into name, or the empty text when the cache holds none and
// no answer comes within the wait (or none is waited for), and for an
// address of neither family.
void peer_name(const ProxyAddress &addr, char *name, size_t size);

/* ---- child */

// Right after the fork: closes this process's copy of the helper's socket,
// so that the helper sees the parent's end when it comes.
void peer_names_after_fork();
