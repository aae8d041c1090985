// Peers' host names for the accept line, looked up beside the accept loop.
//
// A reverse look-up can take as long as the name service likes (seconds for a
// resolver that does not answer), and the parent must not stop accepting for
// it. One thread of the parent makes the look-ups; the parent waits for an
// answer at most kNameWaitMs, and not at all while the thread is still busy
// with an earlier look-up that has gone unanswered, so a storm of connections
// from addresses without names costs at most one such wait per stuck look-up.
// Answers, late ones included, are kept for a while in a small cache.
//
// The thread shares with the rest of the parent only an atomic request slot
// and two event descriptors, and takes no lock: a child forked while a
// look-up runs inherits nothing it could wait on, and drops the descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kNameWaitMs = 100;
constexpr size_t kNameMax = 256;       // a DNS name has at most 253 characters
constexpr size_t kNameCacheSlots = 256;
constexpr int64_t kNameTtl = 300;      // seconds an address's name is kept
constexpr int64_t kNoNameTtl = 60;     // seconds an address without a name is kept

// A reverse look-up of addr (IPv4, network byte order): true with the name in
// name, false when it has none or the look-up failed.
using name_resolver = bool (*)(uint32_t addr, char *name, size_t size);

/* ---- parent */

// Starts the look-up thread with the system's look-up, or with resolve when
// given, and a longest wait of wait_ms (tests). False when no thread could be
// started; names then stay empty.
bool peer_names_start(name_resolver resolve = nullptr, int wait_ms = kNameWaitMs);
// Ends the thread once its look-up returns, and forgets the cache (tests).
void peer_names_stop();
// The name of addr into name, or the empty text when the cache holds none and
// no answer comes within the wait (or none is waited for).
void peer_name(uint32_t addr, char *name, size_t size);

/* ---- child */

// Right after the fork: closes this process's copies of the thread's event
// descriptors. Touches nothing else of the look-ups.
void peer_names_after_fork();
