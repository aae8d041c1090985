// SPDX-License-Identifier: Apache-2.0
// tracker_export's reading: each file is searched and scanned by timesift's
// code and range rule, and the lines taken are checked, counted and handed
// to the format.
#include "track_export.h"

#include "sift_output.h"
#include "sift_quick.h"
#include "sift_search.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Scans file over range and calls take(text, length, time, form_known) for
// every whole line the range takes; form_known when the quick walk has seen
// its stamp in the files' own form. Lines without a readable stamp that the scan meets,
// and taken lines too long for the buffer, count as not parsed.
template <class Take>
read_status scan_file(export_file &in, sift_range &range, const export_range &want, sift_reader &probe,
                      sift_reader &scan, Take &&take)
{
    uint64_t from = 0;
    reader_open(probe, in.file, kProbeBlock, kProbeBlock);
    read_status st = range_begin(range, probe, want.from, want.to, want.linear, from);
    if (st == read_status::error)
        return st;
    reader_open(scan, in.file, kScanBuffer, kScanBuffer);
    reader_seek(scan, from);
    for (;;) {
        bool go_on = walk_quick_lines<true>(scan, range, [&](const char *line, const char *eol, range_verdict v,
                                                             int64_t time) {
            if (v == range_verdict::take)
                take(line, static_cast<size_t>(eol - line), time, true);
            return v != range_verdict::stop;
        });
        if (!go_on)
            return read_status::line;
        sift_line line;
        st = next_line(scan, line);
        if (st != read_status::line)
            return st;
        range_verdict v = range_step(range, static_cast<uint64_t>(line.time));
        if (v == range_verdict::stop)
            return read_status::line;
        if (line.time == 0 || (v == range_verdict::take && !line.whole))
            in.unparsed++;
        else if (v == range_verdict::take)
            take(scan.buf + scan.pos, line.length, line.time, false);
        st = pass_line(scan, line);
        if (st != read_status::line)
            return st;
    }
}

void count(export_file &in, line_check c)
{
    in.unparsed += c == line_check::unparsed;
    in.bad_date += c == line_check::bad_date;
    in.bad_position += c == line_check::bad_position;
}

// The counts of one file, each on its own line when not 0.
void report(const export_file &in)
{
    if (in.unparsed)
        fprintf(stderr, "tracker_export: %s: lines not of the file's line form, skipped: %llu\n", in.file.name,
                static_cast<unsigned long long>(in.unparsed));
    if (in.bad_date)
        fprintf(stderr, "tracker_export: %s: lines with an impossible date, left out: %llu\n", in.file.name,
                static_cast<unsigned long long>(in.bad_date));
    if (in.bad_position)
        fprintf(stderr, "tracker_export: %s: lines with coordinates outside -90..90, -180..180, left out: %llu\n",
                in.file.name, static_cast<unsigned long long>(in.bad_position));
}

// Opens a rotated file whose turn has come. False after a line on stderr.
bool open_turn(export_file &in)
{
    if (in.file.fd >= 0)
        return true;
    uint64_t size = 0;
    int fd = open_rotated(in.rotated, size);
    if (fd < 0)
        return false;
    in.file.fd = fd;
    in.file.name = in.rotated.path.c_str();
    in.file.seekable = true;
    in.file.size = size;
    return true;
}

// Scans the files in order, as one, calling take for every line the range
// takes. Outside --linear, a file whose scan stopped at a line past the range
// ends the whole scan, as it would in one file holding all of them. Returns
// false when a file could not be opened or read.
template <class Take>
bool scan_files(std::vector<export_file> &files, const export_range &want, sift_reader &probe, sift_reader &scan,
                Take &&take)
{
    bool ok = true;
    for (export_file &in : files) {
        if (!open_turn(in)) {
            ok = false;
            continue;
        }
        sift_range range;
        range.program = "tracker_export";
        range.file = in.file.name;
        read_status st = scan_file(in, range, want, probe, scan, [&](const char *text, size_t n, int64_t t,
                                                                     bool known) { take(in, text, n, t, known); });
        report(in);
        bool rotated = !in.rotated.path.empty();
        if (rotated) {
            close(in.file.fd);
            in.file.fd = -1;
        }
        if (st == read_status::error) {
            fprintf(stderr, "tracker_export: %s: %s\n", in.file.name, strerror(in.file.error));
            ok = false;
        }
        if (st == read_status::line && !want.linear)
            break;
    }
    return ok;
}

}  // namespace

int run_export(track_export &x, const export_ops &ops, std::vector<export_file> &fixes,
               std::vector<export_file> *events, const export_range &want, sift_reader &probe, sift_reader &scan)
{
    bool failed = false;
    ops.begin(x);
    if (events) {
        failed |= !scan_files(*events, want, probe, scan,
                              [&](export_file &in, const char *text, size_t n, int64_t t, bool known) {
                                  track_event e;
                                  line_check c = parse_event(text, n, known, e);
                                  count(in, c);
                                  if (c != line_check::ok)
                                      return;
                                  e.time = t;
                                  ops.event(x, e);
                                  x.events++;
                              });
    }

    int64_t last_time = 0;
    failed |= !scan_files(fixes, want, probe, scan,
                          [&](export_file &in, const char *text, size_t n, int64_t t, bool known) {
                              track_fix f;
                              line_check c = parse_fix(text, n, known, f);
                              count(in, c);
                              if (c != line_check::ok)
                                  return;
                              f.time = t;
                              int64_t gap = t > last_time ? t - last_time : last_time - t;
                              f.new_segment = x.fixes == 0 || gap > kSegmentGap;
                              x.segments += f.new_segment;
                              last_time = t;
                              ops.fix(x, f);
                              x.fixes++;
                          });

    int err = 0;
    if (!ops.end(x, err)) {
        fprintf(stderr, "tracker_export: temporary file: %s\n", strerror(err));
        failed = true;
    }
    if (!out_flush(*x.out)) {
        fprintf(stderr, "tracker_export: standard output: %s\n", strerror(x.out->error));
        failed = true;
    }
    return failed ? 1 : 0;
}
