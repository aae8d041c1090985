// SPDX-License-Identifier: Apache-2.0
#include "presence_record.h"

#include "utc_stamp.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

// Decimal digits only, and at most max; false for anything else.
bool read_number(const char *s, size_t len, unsigned long max, unsigned long &out)
{
    if (len == 0 || len > 10)
        return false;
    unsigned long v = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(s[i] - '0');
    }
    if (v > max)
        return false;
    out = v;
    return true;
}

bool address_chars(const char *s, size_t len)
{
    if (len >= kPresenceAddressMax)
        return false;
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':'))
            return false;
    }
    return true;
}

} // namespace

size_t presence_write(char *out, size_t size, int64_t since, const char *address, unsigned port, long pid)
{
    if (size == 0)
        return 0;
    char stamp[64];
    utc_fields f;
    // As in every stamp the server writes: a time past the years the
    // calendar holds is written as its zero date, 1900-01-00.
    if (!utc_from_time(since, f))
        f = {1900, 1, 0, 0, 0, 0};
    write_stamp(f, stamp, sizeof stamp);
    int n = snprintf(out, size, "since=%s\naddress=%s\nport=%u\npid=%ld\n", stamp, address, port, pid);
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

void presence_parse(const char *s, size_t len, presence_record &out)
{
    out = presence_record{};
    const char *end = s + len;
    for (const char *line = s; line < end;) {
        const char *stop = static_cast<const char *>(memchr(line, '\n', static_cast<size_t>(end - line)));
        if (stop == nullptr)
            stop = end;
        size_t n = static_cast<size_t>(stop - line);
        unsigned long v = 0;
        if (n > 6 && memcmp(line, "since=", 6) == 0) {
            int64_t t = 0;
            if (stamp_time(line + 6, n - 6, t))
                out.since = t;
        } else if (n >= 8 && memcmp(line, "address=", 8) == 0) {
            if (address_chars(line + 8, n - 8)) {
                memcpy(out.address, line + 8, n - 8);
                out.address[n - 8] = '\0';
            }
        } else if (n > 5 && memcmp(line, "port=", 5) == 0) {
            if (read_number(line + 5, n - 5, 65535, v))
                out.port = static_cast<unsigned>(v);
        } else if (n > 4 && memcmp(line, "pid=", 4) == 0) {
            if (read_number(line + 4, n - 4, 0x7fffffff, v))
                out.pid = static_cast<long>(v);
        }
        line = stop + 1;
    }
}

bool presence_held(int fd)
{
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    // The server's lock belongs to an open file description, not to a
    // process: F_OFD_GETLK tells of it and takes nothing.
    return fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}
