// SPDX-License-Identifier: Apache-2.0
// Reading a device's command file line by line from an offset, the rule that
// makes a line a command, and emptying the file under a write lease.
#include "command_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

/* ---- opening */

static FileLook look_of(const struct stat &st)
{
    return FileLook{static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

CommandOpen open_command_file(const char *path, int &fd, FileLook &look, int &err)
{
    // No symlink is followed (the file could point anywhere the server may
    // read) and a FIFO in its place opens without waiting for a writer.
    fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        if (err == ENOENT)
            return CommandOpen::absent;
        return err == ELOOP ? CommandOpen::not_regular : CommandOpen::failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        err = errno;
        close(fd);
        fd = -1;
        return S_ISREG(st.st_mode) ? CommandOpen::failed : CommandOpen::not_regular;
    }
    look = look_of(st);
    return CommandOpen::opened;
}

/* ---- the file and the offset */

Resume offset_resume(const CommandOffset &s, const FileLook &look, uint64_t tail_hash, bool quiet)
{
    if (look.ino != s.ino)
        // A file put in place of the old one (an editor's save, a rename)
        // may hold the consumed lines and new ones after them; only its
        // first bytes can tell. One no longer than what was consumed is new.
        return s.offset > 0 && look.size > s.offset ? Resume::check_prefix : Resume::restart;
    if (look.size < s.offset)
        return Resume::restart;  // cut shorter: what it holds now was written after the cut
    // Every append makes the file longer, but it changes the file's time
    // first and its length a moment later. A change that still leaves the
    // length as it was once the file has been still for a second rewrote
    // the file (`echo CMD > file` once more, or a touch).
    if (look.size == s.size_seen && look.mtime_ns != s.mtime_ns)
        return quiet ? Resume::restart : Resume::wait;
    if (s.offset > 0 && tail_hash != s.tail_hash)
        return Resume::restart;  // the bytes before the offset are not those consumed
    return Resume::same;
}

// The hash of the n bytes of the file from `from` on; false on a read error
// or a file that ends before them.
static bool range_hash(int fd, uint64_t from, uint64_t n, uint64_t &hash)
{
    char buf[kReadChunk];
    uint64_t h = kHashStart, at = 0;
    while (at < n) {
        size_t want = n - at < sizeof buf ? static_cast<size_t>(n - at) : sizeof buf;
        ssize_t got = pread(fd, buf, want, static_cast<off_t>(from + at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        h = bytes_hash(h, buf, static_cast<size_t>(got));
        at += static_cast<uint64_t>(got);
    }
    hash = h;
    return true;
}

// The hash of the kTailBytes (or fewer, near the start) before pos.
static bool tail_hash_of(int fd, uint64_t pos, uint64_t &hash)
{
    uint64_t from = pos >= kTailBytes ? pos - kTailBytes : 0;
    return range_hash(fd, from, pos - from, hash);
}

Match offset_match(CommandOffset &s, int fd, const FileLook &look, bool quiet)
{
    uint64_t tail = 0;
    if (look.ino == s.ino && s.offset > 0 && s.offset <= look.size && !tail_hash_of(fd, s.offset, tail))
        return Match::failed;
    Resume resume = offset_resume(s, look, tail, quiet);
    if (resume == Resume::same && s.offset > kTailBytes &&
        (look.size != s.size_seen || look.mtime_ns != s.mtime_ns)) {
        uint64_t h = 0;
        if (!file_prefix_hash(fd, s.offset, h))
            return Match::failed;
        if (h != s.prefix_hash)
            resume = Resume::restart;
    }
    if (resume == Resume::wait)
        return Match::wait;
    if (resume == Resume::check_prefix) {
        uint64_t h = 0;
        if (!file_prefix_hash(fd, s.offset, h))
            return Match::failed;
        if (h == s.prefix_hash) {
            s.ino = look.ino;
            return Match::moved;
        }
        resume = Resume::restart;
    }
    if (resume == Resume::restart) {
        offset_reset(s, look.ino);
        return Match::restarted;
    }
    return Match::same;
}

/* ---- lines */

void line_reader_start(LineReader &r, int fd, uint64_t pos, uint64_t end, uint64_t hash, bool quiet)
{
    r.fd = fd;
    r.pos = pos;
    r.end = end;
    r.hash = hash;
    r.quiet = quiet;
    r.buf_off = pos;
    r.buf_len = 0;
}

// Makes the buffer hold the bytes from `from` on, as many as fit up to end,
// keeping those it already holds. Returns false on a read error; a file cut
// shorter meanwhile just leaves fewer bytes held.
static bool fill_from(LineReader &r, uint64_t from)
{
    size_t keep = 0;
    if (from >= r.buf_off && from < r.buf_off + r.buf_len) {
        keep = static_cast<size_t>(r.buf_off + r.buf_len - from);
        memmove(r.buf, r.buf + (from - r.buf_off), keep);
    }
    r.buf_off = from;
    r.buf_len = keep;
    uint64_t want_end = from + sizeof r.buf < r.end ? from + sizeof r.buf : r.end;
    while (r.buf_off + r.buf_len < want_end) {
        ssize_t n = pread(r.fd, r.buf + r.buf_len, static_cast<size_t>(want_end - r.buf_off - r.buf_len),
                          static_cast<off_t>(r.buf_off + r.buf_len));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        r.buf_len += static_cast<size_t>(n);
    }
    return true;
}

// Makes the byte at off held, together with the kTailBytes before the
// current line (or before off, for a line too long to keep whole).
static bool fill_at(LineReader &r, uint64_t off)
{
    uint64_t from = r.pos >= kTailBytes ? r.pos - kTailBytes : 0;
    if (off - from > kTailBytes + kCommandLineMax)
        from = off - kTailBytes;
    return fill_from(r, from);
}

static bool printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

int next_command_line(LineReader &r, CommandLine &out, bool &pending)
{
    pending = false;
    uint64_t p = r.pos, h = r.hash;
    size_t copied = 0;  // bytes of the line in r.line: all of it up to kCommandLineMax
    bool ended = false;
    while (p < r.end) {
        if (p < r.buf_off || p >= r.buf_off + r.buf_len) {
            if (!fill_at(r, p))
                return -1;
            if (p >= r.buf_off + r.buf_len) {
                r.end = p;  // the file was cut shorter while it was read
                break;
            }
        }
        const char *b = r.buf + (p - r.buf_off);
        size_t avail = static_cast<size_t>(r.buf_off + r.buf_len - p);
        const char *nl = static_cast<const char *>(memchr(b, '\n', avail));
        size_t take = nl != nullptr ? static_cast<size_t>(nl - b) + 1 : avail;
        h = bytes_hash(h, b, take);
        if (copied < kCommandLineMax) {
            size_t c = take < kCommandLineMax - copied ? take : kCommandLineMax - copied;
            memcpy(r.line + copied, b, c);
            copied += c;
        }
        p += take;
        if (nl != nullptr) {
            ended = true;
            break;
        }
    }
    uint64_t len = p - r.pos;
    if (len == 0)
        return 0;
    if (!ended && !r.quiet) {
        // A writer may be in the middle of this line.
        pending = true;
        return 0;
    }

    out.start = r.pos;
    out.length = len;
    out.bad_byte = 0;
    out.text = nullptr;
    if (len < kShortestCommand) {
        out.verdict = LineVerdict::skip;
    } else if (len > kCommandLineMax) {
        out.verdict = LineVerdict::too_long;
    } else {
        size_t n = copied;
        if (ended) {
            n--;
            if (n > 0 && r.line[n - 1] == '\r')
                n--;
        }
        out.verdict = LineVerdict::send;
        for (size_t i = 0; i < n; i++)
            if (!printable(static_cast<uint8_t>(r.line[i]))) {
                out.verdict = LineVerdict::control_byte;
                out.bad_byte = static_cast<uint8_t>(r.line[i]);
                break;
            }
        if (out.verdict == LineVerdict::send) {
            r.line[copied] = '\0';
            out.text = r.line;
        }
    }
    r.pos = p;
    r.hash = h;
    return 1;
}

bool tail_hash_at(LineReader &r, uint64_t pos, uint64_t &hash)
{
    uint64_t from = pos >= kTailBytes ? pos - kTailBytes : 0;
    if (from < r.buf_off || pos > r.buf_off + r.buf_len) {
        if (!fill_from(r, from) || pos > r.buf_off + r.buf_len)
            return false;
    }
    hash = bytes_hash(kHashStart, r.buf + (from - r.buf_off), static_cast<size_t>(pos - from));
    return true;
}

bool file_prefix_hash(int fd, uint64_t n, uint64_t &hash) { return range_hash(fd, 0, n, hash); }

/* ---- emptying */

CompactStart compact_start(const char *path, const FileLook &seen, int &fd, FileLook &after)
{
    fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == EPERM || errno == EROFS ? CompactStart::impossible : CompactStart::busy;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_ino) != seen.ino) {
        close(fd);
        return CompactStart::busy;
    }
    // While the lease is held nobody can open the file: an operator's
    // append waits in its open until the lease is released, and then lands
    // in the emptied file. Anyone who has the file open already refuses it.
    if (fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        int err = errno;
        close(fd);
        return err == EAGAIN || err == EBUSY ? CompactStart::busy : CompactStart::impossible;
    }
    // Under the lease nothing changes the file any more: unless it is still
    // what the look found (a rewrite of the same length changes its time),
    // it is left for the next look.
    FileLook now_seen{};
    if (fstat(fd, &st) == 0)
        now_seen = look_of(st);
    if (now_seen.ino != seen.ino || now_seen.size != seen.size || now_seen.mtime_ns != seen.mtime_ns ||
        ftruncate(fd, 0) != 0 || fstat(fd, &st) != 0) {
        compact_finish(fd);
        return CompactStart::busy;
    }
    after = look_of(st);
    return CompactStart::leased;
}

void compact_finish(int fd)
{
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
}
