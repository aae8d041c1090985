// SPDX-License-Identifier: Apache-2.0
// Standard output of the tools: collected in a fixed buffer, large pieces
// written directly, the first write error kept.
#include "sift_output.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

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
