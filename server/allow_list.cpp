// SPDX-License-Identifier: Apache-2.0
// The IMEIs allowed to log in: reading the operator's file, and the check at
// each login.
#include "allow_list.h"

#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sorted IMEIs as 64-bit numbers: the 16 digits read as one hexadecimal
// number, which is the 8 packed bytes read high byte first. The list grows
// only while the parent reads the file; a child merely searches its copy.
struct ImeiList {
    uint64_t *imeis;
    size_t count;
    size_t room;
};

ImeiList g_allowed = {nullptr, 0, 0};
bool g_in_force = false;

bool append(ImeiList &list, uint64_t imei)
{
    if (list.count == list.room) {
        size_t room = list.room == 0 ? 256 : 2 * list.room;
        auto *grown = static_cast<uint64_t *>(realloc(list.imeis, room * sizeof(uint64_t)));
        if (grown == nullptr)
            return false;
        list.imeis = grown;
        list.room = room;
    }
    list.imeis[list.count++] = imei;
    return true;
}

int compare_imeis(const void *a, const void *b)
{
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int hex_value(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// One line of the file, len bytes without its newline: 1 with the IMEI in
// out, 0 for a line without one (empty or a comment), -1 for anything else:
// a NUL anywhere (a text tool would see the line end there), or anything
// but blanks around 16 hexadecimal digits before the comment.
int parse_line(const char *line, size_t len, uint64_t &out)
{
    if (memchr(line, '\0', len) != nullptr)
        return -1;
    const char *end = static_cast<const char *>(memchr(line, '#', len));
    if (end == nullptr)
        end = line + len;
    while (line < end && is_blank(*line))
        line++;
    while (end > line && is_blank(end[-1]))
        end--;
    if (line == end)
        return 0;
    if (end - line != static_cast<long>(kImeiChars))
        return -1;
    uint64_t v = 0;
    for (const char *p = line; p < end; p++) {
        int d = hex_value(*p);
        if (d < 0)
            return -1;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    out = v;
    return 1;
}

// Reads the whole file at path into a fresh buffer of *len bytes, for the
// caller to free. Only a regular file is read, opened without waiting (a
// FIFO in its place would hold the parent in open, a device such as
// /dev/zero never ends), and only up to kAllowListBytesMax, so a reload
// holds the accept loop up for milliseconds at most. nullptr with the
// reason in err otherwise.
char *read_whole(const char *path, size_t &len, char *err, size_t err_size)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: %s", path, strerror(errno));
        return nullptr;
    }
    struct stat st;
    const char *why = nullptr;
    char too_large[64];
    snprintf(too_large, sizeof too_large, "larger than %zu bytes", kAllowListBytesMax);
    if (fstat(fd, &st) != 0)
        why = strerror(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > kAllowListBytesMax)
        why = too_large;
    char *buf = why == nullptr ? static_cast<char *>(malloc(kAllowListBytesMax + 1)) : nullptr;
    if (why == nullptr && buf == nullptr)
        why = strerror(ENOMEM);
    len = 0;
    while (why == nullptr) {
        // One byte more than the cap tells a file that grew past it.
        ssize_t n = read(fd, buf + len, kAllowListBytesMax + 1 - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            why = strerror(errno);
        else if (n == 0)
            break;
        else if ((len += static_cast<size_t>(n)) > kAllowListBytesMax)
            why = too_large;
    }
    close(fd);
    if (why != nullptr) {
        snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: %s", path, why);
        free(buf);
        return nullptr;
    }
    return buf;
}

} // namespace

bool allow_list_load(const char *path, char *err, size_t err_size)
{
    size_t len = 0;
    char *text = read_whole(path, len, err, err_size);
    if (text == nullptr)
        return false;
    ImeiList list = {nullptr, 0, 0};
    bool ok = true;
    size_t at = 0;
    for (long number = 1; ok && at < len; number++) {
        const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
        size_t line_len = nl != nullptr ? static_cast<size_t>(nl - (text + at)) : len - at;
        uint64_t imei = 0;
        int r = parse_line(text + at, line_len, imei);
        if (r < 0) {
            snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: line %ld is not an IMEI of %zu hexadecimal digits",
                     path, number, kImeiChars);
            ok = false;
        } else if (r > 0 && !append(list, imei)) {
            snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: %s", path, strerror(ENOMEM));
            ok = false;
        }
        at += line_len + 1;
    }
    free(text);
    // A list emptied by mistake (a file cut short, an editor's empty save)
    // would refuse the whole fleet: a list in force gives way only to a
    // file that names at least one IMEI.
    if (ok && list.count == 0 && g_in_force && g_allowed.count > 0) {
        snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: it holds no IMEI", path);
        ok = false;
    }
    if (!ok) {
        free(list.imeis);
        return false;
    }
    if (list.count > 0)
        qsort(list.imeis, list.count, sizeof *list.imeis, compare_imeis);
    free(g_allowed.imeis);
    g_allowed = list;
    g_in_force = true;
    return true;
}

size_t allow_list_size() { return g_allowed.count; }

void allow_list_clear()
{
    free(g_allowed.imeis);
    g_allowed = {nullptr, 0, 0};
    g_in_force = false;
}

bool allow_list_permits(const uint8_t *imei)
{
    if (!g_in_force)
        return true;
    uint64_t v = 0;
    for (size_t i = 0; i < kImeiBytes; i++)
        v = v << 8 | imei[i];
    return g_allowed.count > 0 &&
           bsearch(&v, g_allowed.imeis, g_allowed.count, sizeof v, compare_imeis) != nullptr;
}
