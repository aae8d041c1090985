// SPDX-License-Identifier: Apache-2.0
// A command from the broker written to a device's command file as an
// operator's append is (one whole line, in one write, to the end), and the
// server's offset file read to tell when the server has taken it.
#pragma once

#include <cstdint>
#include <string>

enum class append_result {
    written,  // the line is in the file: ino and end tell where
    later,    // not now: the server holds the file for a moment, or another writer's line is unfinished
    failed,   // cannot be written (reason in err)
};

struct append_place {
    uint64_t ino = 0;
    uint64_t size_before = 0;  // the file's size just before the write
    uint64_t end = 0;          // just past the line's line end
};

// Looks at the command file before a write: where the line will start, and
// the number of the server's latest offset record (0 when none). later when
// the file ends in the middle of a line that is still being written.
append_result append_prepare(const char *imei, int64_t now, append_place &at, uint64_t &offset_seq, std::string &err);

// Appends text and its line end. A file whose last line has no line end but
// has been still for two seconds (the server sends such a line as it is)
// gets a line end first, so the command is never joined to another line.
append_result append_line(const char *imei, const std::string &text, int64_t now, append_place &at, std::string &err);

// After a crash between the journal's step and the write: whether the line
// went into the file at or after size_before. True with at.end set when it
// did (or when the file was emptied since, which the server does only after
// taking every line); false when it was never written.
bool append_find(const char *imei, const std::string &text, append_place &at);

enum class taken_state { waiting, taken, lost };
// Whether the server has taken the line that ends at `end` in the file
// `ino`: a record of its offset file newer than offset_seq shows the offset
// past it, or the file emptied. lost: the file was removed or replaced, or
// cut by someone else, before the server read the line.
taken_state append_taken(const char *imei, uint64_t ino, uint64_t end, uint64_t offset_seq);
