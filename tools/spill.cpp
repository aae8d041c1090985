// SPDX-License-Identifier: Apache-2.0
// The hold-back store of the export: a memory block, then an unnamed file in
// TMPDIR (or /tmp) that disappears with the process.
#include "spill.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Keeps appended bytes in order across two places: the oldest in a temporary file, the newest in a
// memory block. spill_put fills the block and, when more arrives, moves it whole to the end of the
// file. spill_read takes one position over both, going through the file a block at a time and then
// into memory. The first failure stays in error, and every later put is refused, even after
// spill_clear or spill_free.
int open_temporary()
{
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir)
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    // A file system without unnamed files: a named one, removed at once.
    std::string name = std::string(dir) + "/tracker_export.XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0)
        unlink(name.c_str());
    return fd;
}

bool write_all(spill &s, const char *data, size_t n)
{
    while (n > 0) {
        // The offset is explicit, so appending does not depend on a file position; a short write
        // advances file_len and goes round again.
        ssize_t w = pwrite(s.fd, data, n, static_cast<off_t>(s.file_len));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            s.error = errno;
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
        s.file_len += static_cast<uint64_t>(w);
    }
    return true;
}

}  // namespace

bool spill_put(spill &s, const void *data, size_t n)
{
    if (s.error != 0)
        return false;
    if (!s.mem) {
        s.mem = static_cast<char *>(malloc(kSpillMemory));
        if (!s.mem) {
            s.error = ENOMEM;
            return false;
        }
    }
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        // A full block moves only when another byte arrives, so exactly 4 MiB never needs a file.
        // A 5 MiB put into an empty store leaves 4 MiB in the file and 1 MiB in memory.
        if (s.mem_len == kSpillMemory) {
            if (s.fd < 0 && (s.fd = open_temporary()) < 0) {
                s.error = errno;
                return false;
            }
            if (!write_all(s, s.mem, s.mem_len))
                return false;
            s.mem_len = 0;
        }
        size_t take = std::min(n, kSpillMemory - s.mem_len);
        memcpy(s.mem + s.mem_len, p, take);
        s.mem_len += take;
        p += take;
        n -= take;
    }
    return true;
}

namespace {

// Reads the block of the file that holds s.read_at. Returns false on a
// failure.
bool load_block(spill &s)
{
    if (!s.block && !(s.block = static_cast<char *>(malloc(kSpillReadBlock)))) {
        s.error = ENOMEM;
        return false;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(kSpillReadBlock, s.file_len - s.read_at));
    for (;;) {
        ssize_t r = pread(s.fd, s.block, want, static_cast<off_t>(s.read_at));
        if (r < 0 && errno == EINTR)
            continue;
        // The caller ensures read_at is below file_len, so zero bytes means the file is shorter
        // than recorded, reported as EIO.
        if (r <= 0) {
            s.error = r < 0 ? errno : EIO;
            return false;
        }
        s.block_at = s.read_at;
        s.block_len = static_cast<size_t>(r);
        return true;
    }
}

}  // namespace

long spill_read(spill &s, void *data, size_t n)
{
    char *out = static_cast<char *>(data);
    size_t done = 0;
    while (done < n && s.read_at < s.file_len) {
        // An empty block (block_len 0) always fails this test, which forces the first load.
        if (s.read_at < s.block_at || s.read_at >= s.block_at + s.block_len) {
            if (!load_block(s))
                return -1;
        }
        size_t at = static_cast<size_t>(s.read_at - s.block_at);
        size_t take = std::min(n - done, s.block_len - at);
        memcpy(out + done, s.block + at, take);
        done += take;
        s.read_at += take;
    }
    if (done < n && s.read_at >= s.file_len) {
        // Memory follows the file: with file_len 4194304, a read_at of 4194404 is byte 100 of mem.
        size_t at = static_cast<size_t>(s.read_at - s.file_len);
        size_t take = std::min(n - done, s.mem_len - at);
        if (take > 0)
            memcpy(out + done, s.mem + at, take);
        done += take;
        s.read_at += take;
    }
    return static_cast<long>(done);
}

void spill_rewind(spill &s)
{
    s.read_at = 0;
}

void spill_clear(spill &s)
{
    s.mem_len = 0;
    s.file_len = 0;
    s.read_at = 0;
    s.block_at = 0;
    // Without this, a refilled store could be read from the old block.
    s.block_len = 0;
    if (s.fd >= 0 && ftruncate(s.fd, 0) != 0 && s.error == 0)
        s.error = errno;
}

void spill_free(spill &s)
{
    free(s.mem);
    s.mem = nullptr;
    free(s.block);
    s.block = nullptr;
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    // With fd already -1, this only resets the counts and truncates nothing.
    spill_clear(s);
}
