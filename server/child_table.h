// The parent's table of live connection children: each child's pid with the
// source address it serves, and the number of live connections per address.
//
// Both are open-addressing hash tables of fixed size, so recording a child at
// its fork, counting its address at the next accept and forgetting it when it
// is reaped each cost a probe or two, whatever the number of children.
#pragma once

#include "util.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t kChildCapacity = kMaxTrackedConnections;
constexpr size_t kChildSlots = 2 * kChildCapacity;  // a power of two; half full at most

/* ---- parent */

// Records a child serving a connection from source (IPv4 address in network
// byte order). False when the table is full or the pid is recorded already.
bool child_table_add(pid_t pid, uint32_t source);
// Forgets a child that ended; false when it was not recorded.
bool child_table_remove(pid_t pid);
// Live children.
size_t child_table_count();
// Live children serving connections from source.
size_t child_table_from(uint32_t source);
// Forgets every child (tests).
void child_table_clear();
