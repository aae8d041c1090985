// SPDX-License-Identifier: Apache-2.0
// The warning when the file system of the working directory, where every
// device file lies, runs low on free space.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr long kDefaultMinFreeMb = 1024;
constexpr long kMinFreeMbMax = 1L << 30;       // a petabyte
constexpr int64_t kFreeSpaceInterval = 60;     // seconds between two looks, across all connections

/* free_space.cpp */

// Puts the state of the looks in memory shared with every child, so that the
// whole server looks at most once a minute and says each change once. Called
// by the parent before its first fork; without it (a test, or no shared
// memory) each process keeps its own.
void free_space_init();

// A connection has just written to its device files, at now (monotonic
// seconds). When a look is due, measures the free space and says on standard
// error when it went below TRACKER_MIN_FREE_MB or back above. Connections that
// write nothing never look.
void free_space_written(int64_t now);

// True while the last look found less than TRACKER_MIN_FREE_MB (the metrics
// file's gauge).
bool free_space_low();

// The lines, for a free space of free_mb against a minimum of min_mb: true
// and the text in out when the state changed from was_below.
bool free_space_line(uint64_t free_mb, long min_mb, bool was_below, bool &below, char *out, size_t size);
