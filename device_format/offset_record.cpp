// SPDX-License-Identifier: Apache-2.0
// The offset file's records: their text, written and read back with a check.
#include "offset_record.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

uint64_t bytes_hash(uint64_t h, const void *bytes, size_t n)
{
    // Passing an earlier result as h continues that hash over further bytes; n == 0 returns h
    // unchanged.
    const auto *p = static_cast<const uint8_t *>(bytes);
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    return h;
}

size_t offset_format(const CommandOffset &s, char *out, size_t size)
{
    if (size < kOffsetSlot)
        return 0;
    int n = snprintf(out, size, "offset %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %016" PRIx64
                                " %016" PRIx64,
                     s.seq, s.ino, s.offset, s.size_seen, s.mtime_ns, s.prefix_hash, s.tail_hash);
    // 19 is the check's blank and 16 digits, its NUL and the final newline, so the fields may take
    // at most 237 bytes.
    if (n < 0 || static_cast<size_t>(n) + 19 > kOffsetSlot)
        return 0;
    uint64_t check = bytes_hash(kHashStart, out, static_cast<size_t>(n));
    n += snprintf(out + n, size - static_cast<size_t>(n), " %016" PRIx64, check);
    // The blanks overwrite snprintf's NUL, so the record is not a C string.
    memset(out + n, ' ', kOffsetSlot - 1 - static_cast<size_t>(n));
    out[kOffsetSlot - 1] = '\n';
    return kOffsetSlot;
}

bool offset_parse(const char *text, size_t len, CommandOffset &out)
{
    char line[kOffsetSlot + 1];
    if (len != kOffsetSlot || text[kOffsetSlot - 1] != '\n')
        return false;
    memcpy(line, text, kOffsetSlot);
    line[kOffsetSlot] = '\0';
    CommandOffset s{};
    uint64_t check = 0;
    int body = 0;
    // %n is not counted among the 7 conversions; it sets body to the length of the text before the
    // check, the same bytes offset_format hashed.
    if (sscanf(line, "offset %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNd64 " %" SCNx64 " %" SCNx64 "%n",
               &s.seq, &s.ino, &s.offset, &s.size_seen, &s.mtime_ns, &s.prefix_hash, &s.tail_hash, &body) != 7)
        return false;
    if (sscanf(line + body, " %" SCNx64, &check) != 1 || check != bytes_hash(kHashStart, line, static_cast<size_t>(body)))
        return false;
    // Assigned only after the check matches, so a damaged record leaves out as it was.
    out = s;
    return true;
}

void offset_reset(CommandOffset &s, uint64_t ino)
{
    // Saved across the clearing because the record with the higher number counts; restarting at 0
    // would let an older record win.
    uint64_t seq = s.seq;
    s = CommandOffset{};
    s.ino = ino;
    s.prefix_hash = kHashStart;
    s.tail_hash = bytes_hash(kHashStart, "", 0);
    s.seq = seq;
}
