// SPDX-License-Identifier: Apache-2.0
// How far a device's command file has been consumed: the server's own state
// file beside it (<IMEI>.command.offset), the lock that makes one connection
// at a time the device's reader, and the rule that tells whether the file a
// look finds is the one the offset belongs to.
#pragma once

#include "command_file.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t kOffsetSlot = 256;  // bytes per record; the file holds two

// The consumed position in one command file, and what the last look saw.
struct CommandOffset {
    uint64_t ino;          // the command file's inode; 0: none seen yet
    uint64_t offset;       // bytes consumed: every line before it was sent, skipped or refused
    uint64_t prefix_hash;  // hash of the bytes before offset
    uint64_t tail_hash;    // hash of the kTailBytes before offset
    uint64_t size_seen;    // the file's size at the last look
    int64_t mtime_ns;      // its modification time then
    uint64_t seq;          // number of the record last written
};

void offset_reset(CommandOffset &s, uint64_t ino);

enum class OffsetLock { held, busy, failed };
// Opens the state file (creating it) and takes its lock, which stays with
// this process until offset_release or its end. held: state holds what the
// file records (a fresh state for a new file). busy: another process holds
// it; holder is its pid, or 0 when unknown. failed: errno in err.
OffsetLock offset_lock(const char *path, int &fd, CommandOffset &state, pid_t &holder, int &err);
// Records state in the slot after the last one and syncs it; the other slot
// keeps the previous record whole should a power cut tear this write.
// Returns 0 or the errno of the failure.
int offset_store(int fd, CommandOffset &state);
void offset_release(int &fd);
// True while path still names the state file open as fd. Removing or
// replacing the name leaves the lock on a file nobody else will open: the
// holder then no longer guards the device and must take the name again.
bool offset_still_named(int fd, const char *path);

// The text of a record and its reading back, for the file and for tests.
size_t offset_format(const CommandOffset &s, char *out, size_t size);
bool offset_parse(const char *text, size_t len, CommandOffset &out);

enum class Resume {
    same,          // the file the offset belongs to: read on from it
    check_prefix,  // another file that may extend what was consumed: compare its first bytes
    restart,       // a new or rewritten file: read it from its start
    wait,          // changed but not longer: an append in progress, or a rewrite; look again once still
};
// What a look at the file means. tail_hash is the hash of the kTailBytes
// before the recorded offset as the file holds them now (asked only when the
// offset lies within the file); quiet tells that the file has not changed
// for a second.
Resume offset_resume(const CommandOffset &s, const FileLook &look, uint64_t tail_hash, bool quiet);
