// The search for the start of the range and the printing scan.
//
// What gets printed is defined by a scan of the whole file: a line runs from
// its first digit to the next carriage return or newline, text without a digit
// is passed over, a line whose time is later than end (when end is not 0) ends
// the run, and a line whose time is later than start is printed. Times are
// compared unsigned, so stamps before 1970 count as later than everything, and
// a line without a readable stamp (time 0) is never printed and never ends the
// run. The search only decides where that scan may begin without changing
// what it prints: past lines that all hold times not after start.
#include "time_sift.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Moves the unconsumed bytes to the front of the buffer and reads more behind
// them. Returns the number of bytes read, 0 at the end of the file, -1 on a
// failed read (errno kept in the file). The caller makes sure there is room.
ssize_t refill(line_reader &r)
{
    if (r.pos > 0) {
        memmove(r.buf, r.buf + r.pos, r.len - r.pos);
        r.base += r.pos;
        r.len -= r.pos;
        r.next_nl = r.next_nl > r.pos ? r.next_nl - r.pos : 0;
        r.pos = 0;
    }
    size_t want = std::min(r.capacity - r.len, r.chunk);
    for (;;) {
        ssize_t n = r.file->seekable ? pread(r.file->fd, r.buf + r.len, want, static_cast<off_t>(r.base + r.len))
                                     : read(r.file->fd, r.buf + r.len, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            r.file->error = errno;
            return -1;
        }
        r.len += static_cast<size_t>(n);
        memset(r.buf + r.len, 0, kReadSlack);
        r.chunk = std::min(r.chunk * 2, r.max_chunk);
        return n;
    }
}

// Index of the first carriage return or newline in buf[from, len), or len
// when there is none. The caller knows that buf[pos, from) holds neither.
// The position of the next newline is remembered, so that a file whose lines
// end in carriage returns alone is not searched to the buffer's end for a
// newline on every line.
size_t find_eol(line_reader &r, size_t from)
{
    size_t nl = std::max(from, r.next_nl);
    if (nl >= r.len || r.buf[nl] != '\n') {
        const void *m = memchr(r.buf + nl, '\n', r.len - nl);
        nl = m ? static_cast<size_t>(static_cast<const char *>(m) - r.buf) : r.len;
    }
    r.next_nl = nl;
    const void *cr = memchr(r.buf + from, '\r', nl - from);
    return cr ? static_cast<size_t>(static_cast<const char *>(cr) - r.buf) : nl;
}

// Reads on through a line that did not fit in the buffer, up to its end.
// With out, the text goes there as it streams by. Returns line with
// line.stop set and the reader just past the line end; end when the file ends
// first; error on a failed read.
read_status finish_long(line_reader &r, sift_line &line, out_buffer *out)
{
    for (;;) {
        size_t eol = find_eol(r, r.pos);
        if (out)
            out_write(*out, r.buf + r.pos, eol - r.pos);
        if (eol < r.len) {
            line.stop = r.base + eol;
            r.pos = eol + 1;
            return read_status::line;
        }
        r.pos = r.len;
        ssize_t n = refill(r);
        if (n < 0)
            return read_status::error;
        if (n == 0)
            return read_status::end;
    }
}

// Passes over the line that next_line found, to just past its end.
read_status pass_line(line_reader &r, sift_line &line)
{
    if (!line.whole)
        return finish_long(r, line, nullptr);
    r.pos += line.length + 1;
    return read_status::line;
}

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

// Line ends are looked for 64 bytes at a time: bit i of the result is set
// when block[i] may be a carriage return or newline. Taking the blocks in
// turn, wherever the lines begin, keeps the search from waiting on the end of
// the line before, which it would if each search began behind that end. The
// two line ends differ only in their low three bits, so one comparison finds
// the bytes 0x08 to 0x0f, which hold them and a few other control characters
// (tabs, say) that the caller passes over.
uint64_t line_end_mask(const char *block)
{
#if defined(__SSE2__)
    const __m128i low_bits = _mm_set1_epi8(0x07);
    const __m128i candidate = _mm_set1_epi8(0x0f);
    auto ends16 = [&](int i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(block + i));
        unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(v, low_bits), candidate)));
        return static_cast<uint64_t>(m) << i;
    };
    return ends16(0) | ends16(16) | ends16(32) | ends16(48);
#else
    uint64_t mask = 0;
    for (int i = 0; i < 64; i++)
        mask |= static_cast<uint64_t>((block[i] | 0x07) == 0x0f) << i;
    return mask;
#endif
}

// True when every time of the hour that the cache holds for stamps of the
// files' own form lies in (start, last], compared unsigned as all times are
// (an hour that runs across time 0 then falls apart, and is not inside).
bool hour_inside(const date_cache &cache, uint64_t start, uint64_t last)
{
    uint64_t first = static_cast<uint64_t>(cache.hour_start);
    uint64_t final = static_cast<uint64_t>(cache.hour_start + 3599);
    return first <= final && first > start && final <= last;
}

// The scan's quick way through lines of the usual shape, taken before the
// general next_line: the line begins right at the buffer position with its
// stamp in the device files' form, and ends at a newline within the buffer
// with no carriage return before it. Such lines come out as they stand in the
// file, so a run of printed lines is written in one piece from the buffer.
// Stops at the first line of another shape, and at the last line that does
// not end within a whole block, leaving it to next_line. Returns true when a
// line later than end has ended the scan.
bool quick_lines(line_reader &r, uint64_t start, uint64_t end, out_buffer &out)
{
    const char *buf = r.buf;
    const char *p = buf + r.pos;  // start of the line being looked at
    // Not a line of that shape, as right after a carriage return that ended
    // the line before: not worth starting on.
    if (!is_digit(*p))
        return false;
    const uint64_t last = end != 0 ? end : UINT64_MAX;  // latest time printed
    const char *e = buf + r.len;
    const char *run = p;       // printed lines in [run, p) not yet written
    const char *block = p;     // the next block to search for line ends
    const char *ends_at = p;   // the block searched last
    uint64_t ends = 0;         // its line ends not yet taken, as bits
    // Within an hour whose times all lie in the range, a line of the hour is
    // printed whatever its minute and second, so its time need not be taken.
    bool inside = hour_inside(r.dates, start, last);
    bool stop = false;
    for (;;) {
        if (ends == 0) {
            if (e - block < 64)
                break;
            ends = line_end_mask(block);
            ends_at = block;
            block += 64;
            continue;
        }
        const char *eol = ends_at + __builtin_ctzll(ends);
        ends &= ends - 1;
        // A line shorter than the stamp needs no test of its own: one of the
        // stamp's first 19 bytes is then its line end, which in_fixed_hour and
        // parse_date_fixed turn down, and what they read past the bytes held
        // is the buffer's zero slack.
        if (*eol != '\n') [[unlikely]] {
            if (*eol == '\r')
                break;
            continue;  // another control character, inside the line
        }
        if (!inside || !in_fixed_hour(r.dates, p)) {
            int64_t time;
            if (!parse_date_fixed(r.dates, p, time))
                break;
            inside = hour_inside(r.dates, start, last);
            uint64_t t = static_cast<uint64_t>(time);
            if (t > last) {
                stop = true;
                break;
            }
            if (t <= start) {
                out_write(out, run, static_cast<size_t>(p - run));
                run = eol + 1;
            }
        }
        p = eol + 1;
    }
    out_write(out, run, static_cast<size_t>(p - run));
    r.pos = static_cast<size_t>(p - buf);
    return stop;
}

}  // namespace

void reader_open(line_reader &r, sift_file &file, size_t capacity, size_t max_chunk)
{
    r.file = &file;
    r.capacity = std::clamp(capacity, kStampWindow, kScanBuffer);
    r.max_chunk = std::clamp<size_t>(max_chunk, 1, r.capacity);
    reader_seek(r, 0);
}

void reader_seek(line_reader &r, uint64_t offset)
{
    r.base = offset;
    r.pos = 0;
    r.len = 0;
    r.next_nl = 0;
    r.chunk = std::min(kProbeBlock, r.max_chunk);
    memset(r.buf, 0, kReadSlack);
}

read_status next_line(line_reader &r, sift_line &line, uint64_t digit_limit)
{
    // Whatever stands in front of the first digit, line ends included, is
    // passed over.
    for (;;) {
        const char *p = r.buf + r.pos;
        const char *e = r.buf + r.len;
        while (p < e && !is_digit(*p))
            p++;
        r.pos = static_cast<size_t>(p - r.buf);
        if (r.base + r.pos > digit_limit)
            return read_status::end;
        if (p < e)
            break;
        ssize_t n = refill(r);
        if (n < 0)
            return read_status::error;
        if (n == 0)
            return read_status::end;
    }

    size_t searched = 0;  // bytes after pos known to hold no line end
    for (;;) {
        size_t eol = find_eol(r, r.pos + searched);
        if (eol < r.len) {
            line.whole = true;
            line.length = eol - r.pos;
            break;
        }
        if (r.len - r.pos >= r.capacity) {
            line.whole = false;  // its stamp is in the buffer; finish_long reads on
            line.length = 0;
            break;
        }
        searched = r.len - r.pos;
        ssize_t n = refill(r);
        if (n < 0)
            return read_status::error;
        if (n == 0)
            return read_status::end;  // a last line without its end is not taken
    }
    line.first = r.base + r.pos;
    line.stop = line.whole ? line.first + line.length : 0;
    size_t text = line.whole ? line.length : r.capacity;
    line.time = parse_date_cached(r.dates, r.buf + r.pos, std::min(text, kStampWindow));
    return read_status::line;
}

read_status read_date_forwards(line_reader &r, uint64_t offset, uint64_t limit, probe_result &out)
{
    out = probe_result{};
    reader_seek(r, offset);
    // The probe's line begins after the first line end past the offset.
    sift_line cut;
    read_status skipped = finish_long(r, cut, nullptr);
    if (skipped != read_status::line)
        return skipped;
    if (cut.stop >= limit)
        return read_status::end;
    for (;;) {
        sift_line line;
        read_status st = next_line(r, line, limit);
        if (st != read_status::line)
            return st;
        st = pass_line(r, line);
        if (st != read_status::line)
            return st;
        if (line.time != 0) {
            out.found = true;
            out.time = line.time;
            out.next = line.stop + 1;
            return read_status::line;
        }
    }
}

// Invariant: every line ending before low holds a time not after target, so
// the scan may begin at low. A probe past mid that meets a stamped line not
// after target moves low just past that line: the stamps do not decrease, so
// the lines in front of it are not after target either. Any other probe
// (a later line, or none before high) only narrows the range from above.
read_status binary_seek(line_reader &r, uint64_t low, uint64_t high, uint64_t target, uint64_t &result)
{
    while (low < high && high - low > 1) {
        uint64_t mid = low + (high - low) / 2;
        probe_result probe;
        read_status st = read_date_forwards(r, mid, high, probe);
        if (st == read_status::error)
            return st;
        if (probe.found && static_cast<uint64_t>(probe.time) <= target)
            low = probe.next;
        else
            high = mid;
    }
    result = low;
    return read_status::line;
}

// The file's first stamped line is looked at before the search. Stamps that
// do not decrease may still begin with dates before 1970, which compare as
// later than any start; when the first stamped line is later than start the
// scan begins in front of it. Otherwise no such dates come before the lines
// that the search meets, and the binary search may skip what it passes. A
// start above the largest signed time leaves that argument without footing,
// so the whole file is scanned then.
read_status find_start(line_reader &r, uint64_t start, uint64_t &result)
{
    result = 0;
    if (!r.file->seekable || start > static_cast<uint64_t>(INT64_MAX))
        return read_status::line;
    reader_seek(r, 0);
    uint64_t low = 0;
    for (;;) {
        sift_line line;
        read_status st = next_line(r, line);
        if (st == read_status::end) {
            result = low;
            return read_status::line;
        }
        if (st == read_status::error)
            return st;
        if (static_cast<uint64_t>(line.time) > start) {
            result = low;
            return read_status::line;
        }
        st = pass_line(r, line);
        if (st == read_status::error)
            return st;
        if (st == read_status::end) {
            result = low;
            return read_status::line;
        }
        low = line.stop + 1;
        if (line.time != 0)
            break;
    }
    return binary_seek(r, low, r.file->size, start, result);
}

void out_write(out_buffer &out, const char *data, size_t n)
{
    if (out.len + n > kOutBuffer || n >= kDirectWrite) {
        out_flush(out);
        if (n >= kDirectWrite) {
            // Too large to collect: goes out directly, still in order.
            while (n > 0 && out.error == 0) {
                ssize_t w = write(out.fd, data, n);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0) {
                    out.error = errno;
                    break;
                }
                data += w;
                n -= static_cast<size_t>(w);
            }
            return;
        }
    }
    memcpy(out.buf + out.len, data, n);
    out.len += n;
}

// Writes out what is collected. After a failed write the output is dropped
// and the first error kept. Returns false once a write has failed.
bool out_flush(out_buffer &out)
{
    size_t done = 0;
    while (done < out.len && out.error == 0) {
        ssize_t w = write(out.fd, out.buf + done, out.len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            out.error = errno;
        else
            done += static_cast<size_t>(w);
    }
    out.len = 0;
    return out.error == 0;
}

int time_sift(sift_file &file, uint64_t start, uint64_t end, line_reader &probe, line_reader &scan,
              out_buffer &out)
{
    uint64_t from = 0;
    reader_open(probe, file, kProbeBlock, kProbeBlock);
    read_status st = find_start(probe, start, from);

    reader_open(scan, file, kScanBuffer, kScanBuffer);
    reader_seek(scan, from);
    while (st != read_status::error) {
        if (quick_lines(scan, start, end, out))
            break;
        sift_line line;
        st = next_line(scan, line);
        if (st != read_status::line)
            break;
        uint64_t t = static_cast<uint64_t>(line.time);
        if (end != 0 && t > end)
            break;
        if (t <= start) {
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
