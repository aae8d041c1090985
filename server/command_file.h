// SPDX-License-Identifier: Apache-2.0
// Reading a device's command file: opening it safely, the rule that tells
// whether the file a look finds is the one the consumed offset belongs to,
// its lines from that offset on with the rule that makes a line a command,
// and emptying it under a write lease once every line has been consumed.
#pragma once

#include "offset_record.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

constexpr size_t kShortestCommand = 3;    // shorter lines, line end counted, are skipped
constexpr size_t kCommandLineMax = 245;   // longest line a server command carries, line end counted
constexpr size_t kTailBytes = 32;         // bytes before an offset that tell whether the file was rewritten
constexpr size_t kReadChunk = 8192;

/* ---- opening */

// What a look at the file found: its inode, size and modification time.
struct FileLook {
    uint64_t ino;
    uint64_t size;
    int64_t mtime_ns;
};

enum class CommandOpen { opened, absent, not_regular, failed };
// Opens the command file for reading without following a symlink and
// without blocking on a FIFO; only a regular file is kept open (fd and look
// set). absent: no such file; not_regular: a symlink or another kind of
// file; failed: any other error, in err.
CommandOpen open_command_file(const char *path, int &fd, FileLook &look, int &err);

/* ---- the file and the offset */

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

enum class Match {
    same,       // the file the offset belongs to: read on from it
    moved,      // another file that begins with every byte consumed: read on; the record names it now
    restarted,  // a new or rewritten file: the record starts over at its start
    wait,       // changed but not longer: look again once it has been still for a second
    failed,     // a read error (errno kept)
};
// Matches the record to the file a look opened as fd, changing the record
// as the answer says. Once the file has changed, every byte consumed must
// still be there: a rewrite may keep the bytes just before the offset and
// change what lies before (other first lines of the same length).
Match offset_match(CommandOffset &s, int fd, const FileLook &look, bool quiet);

/* ---- lines */

enum class LineVerdict {
    send,          // every byte before the line end printable: a command
    skip,          // 2 characters or fewer, line end counted
    too_long,      // longer than kCommandLineMax: refused whole
    control_byte,  // holds a byte outside 0x20-0x7E before its line end: refused whole
};

struct CommandLine {
    uint64_t start;       // file offset of the line's first byte
    uint64_t length;      // bytes up to and including its line end (the whole line when refused)
    LineVerdict verdict;
    uint8_t bad_byte;     // the first byte that is not printable (control_byte)
    const char *text;     // send: the line with its line end, NUL-terminated, valid until the next call
};

// Reads lines from pos up to end (the size when the look began: bytes
// appended later wait for the next look) through one fixed buffer that also
// keeps the kTailBytes before the current line. hash is that of every byte
// before pos, carried along as lines are taken.
struct LineReader {
    int fd;
    uint64_t end;
    uint64_t pos;
    uint64_t hash;
    bool quiet;           // the file has not changed for a second: a last line without line end is whole
    uint64_t buf_off;     // file offset of buf[0]
    size_t buf_len;       // bytes held in buf
    char buf[kTailBytes + kReadChunk];
    char line[kCommandLineMax + 1];
};

void line_reader_start(LineReader &r, int fd, uint64_t pos, uint64_t end, uint64_t hash, bool quiet);
// 1: the next line is in out, and pos and hash have moved past it. 0: no
// whole line left; pending tells that a last line without line end waits
// for the file to be quiet. -1: a read error (errno kept).
int next_command_line(LineReader &r, CommandLine &out, bool &pending);
// The hash of the kTailBytes (or fewer, near the start of the file) before
// pos, which lies at most at end. Bytes the buffer no longer holds are read
// again; false on a read error or a file cut shorter meanwhile.
bool tail_hash_at(LineReader &r, uint64_t pos, uint64_t &hash);

// The hash of the first n bytes of the file; false on a read error or a
// file shorter than n.
bool file_prefix_hash(int fd, uint64_t n, uint64_t &hash);

/* ---- emptying */

enum class CompactStart { leased, busy, impossible };
// Opens the file for writing and takes a write lease, then empties it if it
// is still exactly as the look `seen` found it (inode, size and time), every
// byte of it consumed. leased: emptied, fd
// holds the lease and after tells the file's new state; the caller records
// its offset and then calls compact_finish. busy: someone has the file open
// or it changed; try at a later look. impossible: this process may not write
// the file or take a lease on it (a file of another user, a file system
// without leases): it is never emptied.
CompactStart compact_start(const char *path, const FileLook &seen, int &fd, FileLook &after);
void compact_finish(int fd);
