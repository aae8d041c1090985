// tracker_export's reading: each file is searched and scanned by timesift's
// code and range rule, and the lines taken are checked, counted and handed
// to the format.
#include "track_export.h"

#include "out_buffer.h"
#include "quick_lines.h"
#include "sift_scan.h"

#include <cstdio>
#include <cstring>

namespace {

// Scans file over range and calls take(text, length, time, form_known) for
// every whole line the range takes; form_known when the quick walk has seen
// its stamp in the files' own form. Lines without a readable stamp that the scan meets,
// and taken lines too long for the buffer, count as not parsed.
template <class Take>
read_status scan_file(export_file &in, sift_range &range, const export_range &want, line_reader &probe,
                      line_reader &scan, Take &&take)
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

}  // namespace

int run_export(track_export &x, const export_ops &ops, export_file &fixes, export_file *events,
               const export_range &want, line_reader &probe, line_reader &scan)
{
    bool failed = false;
    ops.begin(x);
    if (events) {
        sift_range range;
        range.program = "tracker_export";
        range.file = events->file.name;
        read_status st = scan_file(*events, range, want, probe, scan, [&](const char *text, size_t n, int64_t t, bool known) {
            track_event e;
            line_check c = parse_event(text, n, known, e);
            count(*events, c);
            if (c != line_check::ok)
                return;
            e.time = t;
            ops.event(x, e);
            x.events++;
        });
        report(*events);
        if (st == read_status::error) {
            fprintf(stderr, "tracker_export: %s: %s\n", events->file.name, strerror(events->file.error));
            failed = true;
        }
    }

    sift_range range;
    range.program = "tracker_export";
    range.file = fixes.file.name;
    int64_t last_time = 0;
    read_status st = scan_file(fixes, range, want, probe, scan, [&](const char *text, size_t n, int64_t t, bool known) {
        track_fix f;
        line_check c = parse_fix(text, n, known, f);
        count(fixes, c);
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
    report(fixes);
    if (st == read_status::error) {
        fprintf(stderr, "tracker_export: %s: %s\n", fixes.file.name, strerror(fixes.file.error));
        failed = true;
    }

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
