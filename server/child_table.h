// SPDX-License-Identifier: Apache-2.0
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

struct ProxyAddress;

constexpr size_t kChildCapacity = kMaxTrackedConnections;
constexpr size_t kChildSlots = 2 * kChildCapacity;  // a power of two; half full at most

// A source address as the table keys it: an IPv6 address, or an IPv4 one in
// its mapped form (::ffff:a.b.c.d), so that a tracker behind a balancer
// counts by its own address whichever family it came with.
struct SourceKey {
    uint8_t bytes[16];  // network byte order
};

// The key under which the table counts a source toward the per-source
// limit: an IPv4 address whole, an IPv6 address by its /64 (the rest zero).
// A mobile network gives each subscriber a /64 of its own, and the device
// picks its address in it, a new one as often as it likes (privacy
// addresses); counted address by address, one device could open a
// connection from each and never meet the limit.
SourceKey source_counted_as(const SourceKey &source);
// The key of an IPv4 address in network byte order.
SourceKey source_key_ipv4(uint32_t addr);
// The key of an IPv4 or IPv6 address; the unspecified address for any other.
SourceKey source_key_of(const ProxyAddress &a);

/* ---- parent */

// Records a child serving a connection from source. False when the table is
// full or the pid is recorded already.
bool child_table_add(pid_t pid, const SourceKey &source);
inline bool child_table_add(pid_t pid, uint32_t ipv4) { return child_table_add(pid, source_key_ipv4(ipv4)); }
// Counts a connection from source whose child is not forked yet, toward the
// total and its source alike, so that the limits see it from its accept on.
// False when the table is full.
bool child_table_reserve(const SourceKey &source);
// The reserved connection's child was forked: recorded under pid, counted
// once. False when the pid is recorded already.
bool child_table_add_reserved(pid_t pid, const SourceKey &source);
// The reserved connection ended without a child.
void child_table_unreserve(const SourceKey &source);
// Forgets a child that ended; false when it was not recorded.
bool child_table_remove(pid_t pid);
// Live children.
size_t child_table_count();
// Live children serving connections counted as source (source_counted_as).
size_t child_table_from(const SourceKey &source);
inline size_t child_table_from(uint32_t ipv4) { return child_table_from(source_key_ipv4(ipv4)); }
// Forgets every child (tests).
void child_table_clear();
