// SPDX-License-Identifier: Apache-2.0
// The command file's offset file, <IMEI>.command.offset: how far the server
// has read the device's command file. It holds two records of kOffsetSlot
// bytes each, written in turn, so a write torn by a power cut leaves the
// other whole; the valid record with the higher number counts. One record
// is one line padded with blanks:
//
//   offset <seq> <ino> <offset> <size_seen> <mtime_ns> <prefix> <tail> <check>
//
// the hashes and the check (the hash of everything before it) in
// hexadecimal. Written by the server, read by the forwarder to learn when a
// command it appended has been taken.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kOffsetSlot = 256;  // bytes per record; the file holds two

/* ---- hashes of consumed bytes and of records (FNV-1a, 64 bits) */

constexpr uint64_t kHashStart = 0xcbf29ce484222325ULL;
uint64_t bytes_hash(uint64_t h, const void *bytes, size_t n);

// The consumed position in one command file, and what the last look saw.
struct CommandOffset {
    uint64_t ino;          // the command file's inode; 0: none seen yet
    uint64_t offset;       // bytes consumed: every line before it was sent, skipped or refused
    uint64_t prefix_hash;  // hash of the bytes before offset
    uint64_t tail_hash;    // hash of the 32 bytes before offset (all of them, when fewer)
    uint64_t size_seen;    // the file's size at the last look
    int64_t mtime_ns;      // its modification time then
    uint64_t seq;          // number of the record last written
};

// A fresh record for the file of inode ino (0: none), its number kept.
void offset_reset(CommandOffset &s, uint64_t ino);

// The text of a record (kOffsetSlot bytes; 0 when size is smaller or the
// fields do not fit) and its reading back (false for a damaged record).
size_t offset_format(const CommandOffset &s, char *out, size_t size);
bool offset_parse(const char *text, size_t len, CommandOffset &out);
