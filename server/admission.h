// SPDX-License-Identifier: Apache-2.0
// Which connections the parent takes, and the ring of those it has taken
// that wait for their child.
//
// Two limits decide. The total counts live children, the connections in the
// ring and those still waiting for a PROXY header; while it is reached the
// parent leaves new connections in the kernel's queue. The per-source limit
// counts the connections of one tracker address; a connection over it is
// closed as soon as its address is known.
#pragma once

#include "child_table.h"
#include "proxy_header.h"

#include <cstddef>
#include <sys/types.h>

// A connection taken off the listening socket, with its tracker's address:
// the socket's peer, or the address a PROXY header named.
struct Arrival {
    int fd = -1;
    ProxyAddress peer;
};

// A connection admitted and waiting for its child. It is counted in the
// table of children from its admission on, so that the limits see it at once.
struct Admitted {
    int fd;
    SourceKey source;
    ProxyAddress peer;  // the tracker's own address and port, for its presence file
};

// The ring's places in the parent. A fork costs far more than an accept, so
// in a storm the parent first takes what the kernel has queued. While the
// kernel's queue (net.core.somaxconn at most) is full, a new tracker's SYN is
// dropped and the tracker waits seconds for its retry; the ring adds its
// places to the kernel's. It is no larger because every fork copies the
// parent's table of descriptors, and every child closes the waiting ones.
constexpr size_t kAdmittedMax = 4096;

struct Admission {
    long total = kMaxTrackedConnections;  // connections at most, however far along
    long per_source = 0;                  // connections from one address at most; 0: no limit
    Admitted *ring = nullptr;             // capacity places, oldest at head
    size_t capacity = 0;
    size_t head = 0;
    size_t count = 0;       // places in use
    bool at_limit = false;  // the total was reached and is still held
    uint64_t fork_failures = 0;              // connections closed because no process could be started
    int64_t fork_failure_said_ms = INT64_MIN;  // when the console last said so
};

// The limits from the settings, the open-file limit raised to its hard
// limit, and a ring of kAdmittedMax places in pages no child inherits.
// False, with standard error's line, without memory for the ring.
bool admission_start(Admission &a);

// True while the total lets one more connection in beside `waiting` ones
// still waiting for their PROXY header. Says on the console when the limit
// is reached and when it is left again.
bool admission_open(Admission &a, size_t waiting);
// True while the ring has a place for one more beside `waiting` ones, each
// of which needs its place once its header is whole.
bool admission_has_room(const Admission &a, size_t waiting);

// Shows the connection on the console and closes it when its address has as
// many connections as the per-source limit allows; else makes it
// non-blocking with keep-alive and queues it for its child.
void admit(Admission &a, const Arrival &arrival);

// The oldest admitted connection into out; false when none waits.
bool admission_next(Admission &a, Admitted &out);
// The admitted connection's child was forked as pid, or could not be (pid
// below 0, for the reason err): it is counted under its pid, or no longer
// at all. A fork that failed (the process limit, memory) closes the
// connection, and the tracker tries again; the console line comes at most
// once a second with the count since start, so that a storm of failures is
// seen without flooding the journal.
void admission_forked(Admission &a, const Admitted &admitted, pid_t pid, int err);

// Non-blocking, with keep-alive. Ends the process with status 1 when the
// descriptor's flags cannot be read or written.
void set_nonblock(int fd);
