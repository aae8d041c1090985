// SPDX-License-Identifier: Apache-2.0
// Reading a time-stamped file: the line reader, the search for the start of
// a range, and the range rule that a scan applies line by line.
#pragma once

#include "fast_stamp.h"

#include <cstddef>
#include <cstdint>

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

// The bytes held in a reader's buffer are followed by this many zero bytes:
// they end the text, and they let the quick scan read a stamp's 20 bytes from
// any line start among the bytes held without a test of its own.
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
struct line_reader {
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

/* line_reader.cpp */

void reader_open(line_reader &r, sift_file &file, size_t capacity, size_t max_chunk);
void reader_seek(line_reader &r, uint64_t offset);

// Finds the next line. Returns line with the line's stamp read; when the line
// is whole its text is at r.buf + r.pos, otherwise the first r.capacity bytes
// are. end when no line begins (first digit) at or before digit_limit, or
// none is ended before the end of the file; error on a failed read.
read_status next_line(line_reader &r, sift_line &line, uint64_t digit_limit = UINT64_MAX);

// Passes over the line that next_line found, to just past its end. Returns
// line with line.stop set, end when the file ends first, error on a failed
// read.
read_status pass_line(line_reader &r, sift_line &line);

struct out_buffer;
// Reads on through a line that did not fit in the buffer, up to its end.
// With out, the text goes there as it streams by. Returns as pass_line.
read_status finish_long(line_reader &r, sift_line &line, out_buffer *out);

/* time_search.cpp */

// Time of the first line with a readable stamp that begins after offset (past
// the first line end at or after it), skipping lines without one. found is
// false when no such line ends before the end of the file or begins after
// limit; such a probe counts as later than any time.
struct probe_result {
    bool found = false;
    int64_t time = 0;
    uint64_t next = 0;  // offset just past the line's end
};
read_status read_date_forwards(line_reader &r, uint64_t offset, uint64_t limit, probe_result &out);

// Given that every line ending before low has a time not after target and low
// is just past a line end (or 0), narrows [low, high) down and returns the
// last such offset found. Times are compared unsigned.
read_status binary_seek(line_reader &r, uint64_t low, uint64_t high, uint64_t target, uint64_t &result);

// Offset where the printing scan may begin for start, such that it prints what
// a scan of the whole file would, for files whose stamps do not decrease.
read_status find_start(line_reader &r, uint64_t start, uint64_t &result);

// The lines a scan selects: stamped after start and not after last, times
// compared unsigned. Without linear the scan begins where find_start puts it
// and ends at the first line later than last, which is right only while the
// stamps do not decrease. A file is not always so: trackers send reports
// they held back, with their old time, after a reconnect. So the scan watches
// the order and says once when a stamp is earlier than the one before it,
// where that can have cost lines. With linear the whole file is read.
struct sift_range {
    const char *program = "";  // and file name begin the message on disorder
    const char *file = "";
    uint64_t start = 0;
    uint64_t last = UINT64_MAX;  // UINT64_MAX: no end
    bool linear = false;
    bool may_miss = false;  // the scan skipped a part of the file, or may stop early
    bool disordered = false;  // a stamp earlier than the one before it was met
    uint64_t previous = 0;  // time of the last stamped line met, 0 before one
};

enum class range_verdict { skip, take, stop };

// Sets up range for a scan: from start exclusive to end inclusive (end 0: no
// end), linear or not. Returns the offset the scan begins at, found with r
// unless linear.
read_status range_begin(sift_range &range, line_reader &r, uint64_t start, uint64_t end, bool linear,
                        uint64_t &from);

// Reports the first stamp earlier than the one before it, where it matters.
void range_disorder(sift_range &range);

// What the scan does with a line of time t (0 for none): takes it, skips it,
// or stops before it.
inline range_verdict range_step(sift_range &range, uint64_t t)
{
    if (t < range.previous) [[unlikely]] {
        if (t == 0)
            return range_verdict::skip;  // no stamp: neither taken nor in the order
        range_disorder(range);
    }
    range.previous = t;
    if (t > range.last)
        return range.linear ? range_verdict::skip : range_verdict::stop;
    return t > range.start ? range_verdict::take : range_verdict::skip;
}
