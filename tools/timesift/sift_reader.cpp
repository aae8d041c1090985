// SPDX-License-Identifier: Apache-2.0
// The line reader: a fixed buffer read forward through the file, and the
// lines as the tools read them, from the first digit to the next line end.
#include "sift_reader.h"

#include "sift_output.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Moves the unconsumed bytes to the front of the buffer and reads more behind
// them. Returns the number of bytes read, 0 at the end of the file, -1 on a
// failed read (errno kept in the file). The caller makes sure there is room.
ssize_t refill(sift_reader &r)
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
size_t find_eol(sift_reader &r, size_t from)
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

}  // namespace

read_status finish_long(sift_reader &r, sift_line &line, out_buffer *out)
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

read_status pass_line(sift_reader &r, sift_line &line)
{
    if (!line.whole)
        return finish_long(r, line, nullptr);
    r.pos += line.length + 1;
    return read_status::line;
}

void reader_open(sift_reader &r, sift_file &file, size_t capacity, size_t max_chunk)
{
    r.file = &file;
    r.capacity = std::clamp(capacity, kStampWindow, kScanBuffer);
    r.max_chunk = std::clamp<size_t>(max_chunk, 1, r.capacity);
    reader_seek(r, 0);
}

void reader_seek(sift_reader &r, uint64_t offset)
{
    r.base = offset;
    r.pos = 0;
    r.len = 0;
    r.next_nl = 0;
    r.chunk = std::min(kProbeBlock, r.max_chunk);
    memset(r.buf, 0, kReadSlack);
}

read_status next_line(sift_reader &r, sift_line &line, uint64_t digit_limit)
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
