// SPDX-License-Identifier: Apache-2.0
// A store for what an export must hold back until later in its output: kept
// in memory up to a fixed size, the rest in an unnamed temporary file.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes kept in memory before the store moves them to its file.
constexpr size_t kSpillMemory = 4 * 1024 * 1024;
// The file is read back in blocks of this size.
constexpr size_t kSpillReadBlock = 256 * 1024;

struct spill {
    char *mem = nullptr;    // kSpillMemory bytes, taken at the first put
    size_t mem_len = 0;     // bytes in mem, after those in the file
    int fd = -1;            // the temporary file, once mem has filled
    uint64_t file_len = 0;  // bytes in the file, the oldest
    uint64_t read_at = 0;   // position of spill_read over the whole store
    char *block = nullptr;  // kSpillReadBlock bytes of the file, read back
    uint64_t block_at = 0;  // file offset of block[0]
    size_t block_len = 0;   // bytes in block
    int error = 0;          // errno of the first failure, 0 when none
};

/* spill.cpp */

// Appends data[0, n). Returns false after a failure (kept in error).
bool spill_put(spill &s, const void *data, size_t n);

// Reads up to n bytes from where the last read ended, from the start after
// spill_rewind. Returns the number read, 0 at the end, -1 on a failure.
long spill_read(spill &s, void *data, size_t n);
void spill_rewind(spill &s);

// Empties the store; its memory and file stay for reuse.
void spill_clear(spill &s);

// Gives back the memory and closes the file.
void spill_free(spill &s);
