// SPDX-License-Identifier: Apache-2.0
// Taking a PROXY header off an accepted socket without ever blocking.
#include "proxy_read.h"

#include <cerrno>
#include <sys/socket.h>

ProxyRead proxy_read_step(int fd, ProxyProgress &progress, ProxyParse &out, int &err)
{
    for (;;) {
        size_t room = sizeof progress.buf - progress.have;
        if (room == 0) {
            // The parser refuses a header before it reaches this size, so a
            // full buffer cannot happen; refuse rather than wait for ever.
            out = ProxyParse{};
            out.status = ProxyStatus::invalid;
            out.reason = "PROXY header longer than 536 bytes";
            return ProxyRead::invalid;
        }
        ssize_t n = recv(fd, progress.buf + progress.have, room, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return ProxyRead::waiting;
            err = errno;
            return ProxyRead::failed;
        }
        if (n == 0)
            return ProxyRead::ended;
        out = proxy_header_parse(progress.buf, progress.have + static_cast<size_t>(n));
        if (out.status == ProxyStatus::invalid)
            return ProxyRead::invalid;
        // The peeked bytes are queued, so taking them cannot block or come
        // up short; anything else is a socket gone wrong.
        size_t take = out.status == ProxyStatus::complete ? out.header.length - progress.have : static_cast<size_t>(n);
        ssize_t got;
        do
            got = recv(fd, progress.buf + progress.have, take, MSG_DONTWAIT);
        while (got < 0 && errno == EINTR);
        if (got != static_cast<ssize_t>(take)) {
            err = got < 0 ? errno : EIO;
            return ProxyRead::failed;
        }
        progress.have += take;
        if (out.status == ProxyStatus::complete)
            return ProxyRead::complete;
    }
}
