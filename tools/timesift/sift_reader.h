// SPDX-License-Identifier: Apache-2.0
// timesift's reader of a time-stamped file: a fixed buffer read forward
// from some offset, and the lines as timesift reads them, from the first
// digit to the next line end.
#pragma once

#include "sift_fast_stamp.h"

#include <cstddef>
#include <cstdint>

struct out_buffer;

// A line's stamp is read from at most this many bytes, counted from the
// line's first digit. Stamps are some twenty bytes long; the limit only keeps
// absurdly padded numbers from needing a buffer of their own.
constexpr size_t kStampWindow = 8192;

// Each probe of the search asks for one block of this size.
constexpr size_t kProbeBlock = 8192;

// The printing scan starts with kProbeBlock-sized reads, so that a narrow
// range costs little, and doubles them up to this size for long runs. Reads
// of this size keep the system calls few while what they bring in is still
// in the processor's cache when the scan looks at it.
constexpr size_t kScanBuffer = 512 * 1024;

// The bytes held in a reader's buffer are followed by this many zero bytes.
// They end the text. They also let the quick scan read a stamp's 20 bytes
// from any line start among the bytes held, without a bounds test of its own.
constexpr size_t kReadSlack = 32;

// The file being sifted.
struct sift_file {
    int fd = -1;
    const char *name = "";
    bool seekable = false;  // regular file: can be searched and re-read
    uint64_t size = 0;      // size when opened (seekable files only)
    int error = 0;          // errno of the first failed read, 0 when none
};

// A fixed buffer over the file, read forward from some offset.
struct sift_reader {
    sift_file *file = nullptr;
    size_t capacity = kScanBuffer;  // bytes of buf in use, at least kStampWindow
    size_t max_chunk = kScanBuffer; // largest read
    size_t chunk = kProbeBlock;     // size of the next read
    uint64_t base = 0;  // file offset of buf[0]
    size_t pos = 0;     // first byte not yet consumed
    size_t len = 0;     // bytes held, buf[0, len)
    size_t next_nl = 0; // no newline in buf[pos, next_nl); next_nl < len means buf[next_nl] is one
    date_cache dates;
    char buf[kScanBuffer + kReadSlack];
};

// Line as the tool reads it: it begins at a digit and ends before the next
// carriage return or newline (the line end).
struct sift_line {
    uint64_t first = 0;   // file offset of the first digit
    uint64_t stop = 0;    // file offset of the line end (set once it is known)
    int64_t time = 0;     // 0 for a line without a readable stamp
    bool whole = false;   // the line is in the buffer, from buf[pos], with its end
    size_t length = 0;    // bytes before the line end, when whole
};

enum class read_status { line, end, error };

void reader_open(sift_reader &r, sift_file &file, size_t capacity, size_t max_chunk);
void reader_seek(sift_reader &r, uint64_t offset);

// Finds the next line. Returns line with the line's stamp read; when the line
// is whole its text is at r.buf + r.pos, otherwise the first r.capacity bytes
// are. end when no line begins (first digit) at or before digit_limit, or
// none is ended before the end of the file; error on a failed read.
read_status next_line(sift_reader &r, sift_line &line, uint64_t digit_limit = UINT64_MAX);

// Passes over the line that next_line found, to just past its end. Returns
// line with line.stop set, end when the file ends first, error on a failed
// read.
read_status pass_line(sift_reader &r, sift_line &line);

// Reads on through a line that did not fit in the buffer, up to its end.
// With out, the text goes there as it streams by. Returns as pass_line.
read_status finish_long(sift_reader &r, sift_line &line, out_buffer *out);
