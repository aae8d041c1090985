// SPDX-License-Identifier: Apache-2.0
// Standard output of the tools, collected in one fixed buffer and written in
// large blocks.
#pragma once

#include <cstddef>

// Standard output is collected and written in blocks of this size.
constexpr size_t kOutBuffer = 256 * 1024;
// Larger pieces skip the collecting and go out directly.
constexpr size_t kDirectWrite = 64 * 1024;

struct out_buffer {
    int fd = 1;
    size_t len = 0;  // bytes collected, buf[0, len)
    int error = 0;   // errno of the first failed write
    char buf[kOutBuffer];
};

void out_write(out_buffer &out, const char *data, size_t n);

// Writes out what is collected. After a failed write the output is dropped
// and the first error kept. Returns false once a write has failed.
bool out_flush(out_buffer &out);

// Room for n more bytes (at most kOutBuffer) at the end of what is collected,
// for a writer that formats in place and then calls out_commit.
inline char *out_room(out_buffer &out, size_t n)
{
    if (kOutBuffer - out.len < n)
        out_flush(out);
    return out.buf + out.len;
}

inline void out_commit(out_buffer &out, char *end)
{
    out.len = static_cast<size_t>(end - out.buf);
}

inline void out_text(out_buffer &out, const char *text)
{
    out_write(out, text, __builtin_strlen(text));
}
