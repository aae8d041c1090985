// SPDX-License-Identifier: Apache-2.0
// timesift's printing scan.
//
// What gets printed is what a scan of the whole file would print. A line runs
// from its first digit to the next carriage return or newline; text without
// a digit is passed over. The range rule (sift_search.h) takes, skips or
// stops at each line by its time.
//
// Times are compared unsigned, so a stamp before 1970 counts as later than
// everything. A line without a readable stamp has time 0: it is never
// printed and never ends the run.
//
// The search only chooses where the scan begins, past lines whose times are
// all not after start. It never changes what the scan prints.
#include "sift_print.h"

#include "sift_output.h"
#include "sift_quick.h"
#include "sift_search.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Copies file bytes [from, to) to out, reading them straight into its buffer.
// Returns false on a failed read, or when the file has shrunk.
bool copy_range(sift_file &file, uint64_t from, uint64_t to, out_buffer &out)
{
    while (from < to) {
        if (out.len == kOutBuffer)
            out_flush(out);
        size_t want = static_cast<size_t>(std::min<uint64_t>(kOutBuffer - out.len, to - from));
        ssize_t n = pread(file.fd, out.buf + out.len, want, static_cast<off_t>(from));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            file.error = n < 0 ? errno : EIO;
            return false;
        }
        out.len += static_cast<size_t>(n);
        from += static_cast<uint64_t>(n);
    }
    return true;
}

// The quick way through lines of the usual shape, taken before the general
// next_line. Such lines come out as they stand in the file, so a run of
// printed lines is written in one piece from the buffer. Returns true when a
// line later than the range has ended the scan.
bool quick_lines(sift_reader &r, sift_range &range, out_buffer &out)
{
    const char *run = r.buf + r.pos;  // printed lines in [run, line) not yet written
    bool go_on = walk_quick_lines<false>(r, range, [&](const char *line, const char *eol, range_verdict v, int64_t) {
        if (v == range_verdict::skip) {
            out_write(out, run, static_cast<size_t>(line - run));
            run = eol + 1;
        }
        return v != range_verdict::stop;
    });
    out_write(out, run, static_cast<size_t>(r.buf + r.pos - run));
    return !go_on;
}

}  // namespace

int time_sift(sift_file &file, uint64_t start, uint64_t end, bool linear, sift_reader &probe, sift_reader &scan,
              out_buffer &out)
{
    sift_range range;
    range.program = "timesift";
    range.file = file.name;
    uint64_t from = 0;
    reader_open(probe, file, kProbeBlock, kProbeBlock);
    read_status st = range_begin(range, probe, start, end, linear, from);

    reader_open(scan, file, kScanBuffer, kScanBuffer);
    reader_seek(scan, from);
    while (st != read_status::error) {
        if (quick_lines(scan, range, out))
            break;
        sift_line line;
        st = next_line(scan, line);
        if (st != read_status::line)
            break;
        range_verdict v = range_step(range, static_cast<uint64_t>(line.time));
        if (v == range_verdict::stop)
            break;
        if (v == range_verdict::skip) {
            st = pass_line(scan, line);
        } else if (line.whole) {
            out_write(out, scan.buf + scan.pos, line.length);
            out_write(out, "\n", 1);
            scan.pos += line.length + 1;
        } else if (file.seekable) {
            // Printed only once its end is found: a line still being written
            // at the end of the file must not appear.
            st = finish_long(scan, line, nullptr);
            if (st == read_status::line && copy_range(file, line.first, line.stop, out))
                out_write(out, "\n", 1);
            else if (st == read_status::line)
                st = read_status::error;
        } else {
            // A pipe cannot be read twice, so the line streams through.
            st = finish_long(scan, line, &out);
            if (st == read_status::line)
                out_write(out, "\n", 1);
        }
    }

    int status = 0;
    if (!out_flush(out)) {
        fprintf(stderr, "timesift: standard output: %s\n", strerror(out.error));
        status = 1;
    }
    if (st == read_status::error) {
        fprintf(stderr, "timesift: %s: %s\n", file.name, strerror(file.error));
        status = 1;
    }
    return status;
}
