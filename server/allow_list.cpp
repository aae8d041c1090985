// The IMEIs allowed to log in: reading the operator's file, and the check at
// each login.
#include "allow_list.h"

#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// One line of the file: 1 with the IMEI in out, 0 for a line without one
// (empty or a comment), -1 for anything else.
int parse_line(const char *line, uint64_t &out)
{
    const char *end = strchr(line, '#');
    if (end == nullptr)
        end = line + strlen(line);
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

} // namespace

bool allow_list_load(const char *path, char *err, size_t err_size)
{
    FILE *f = fopen(path, "re");
    if (f == nullptr) {
        snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: %s", path, strerror(errno));
        return false;
    }
    ImeiList list = {nullptr, 0, 0};
    char line[kAllowListLineMax];
    bool ok = true;
    for (long number = 1; ok && fgets(line, sizeof line, f) != nullptr; number++) {
        size_t len = strlen(line);
        // A line longer than the buffer is passed over to its end; it can
        // only be a comment (an IMEI line is far shorter).
        bool cut = len == sizeof line - 1 && line[len - 1] != '\n';
        for (int ch = cut ? fgetc(f) : '\n'; ch != EOF && ch != '\n'; ch = fgetc(f)) {
        }
        uint64_t imei = 0;
        int r = cut && strchr(line, '#') == nullptr ? -1 : parse_line(line, imei);
        if (r < 0) {
            snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: line %ld is not an IMEI of %zu hexadecimal digits",
                     path, number, kImeiChars);
            ok = false;
        } else if (r > 0 && !append(list, imei)) {
            snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: %s", path, strerror(ENOMEM));
            ok = false;
        }
    }
    if (ok && ferror(f)) {
        snprintf(err, err_size, "cannot read TRACKER_ALLOWED_IMEIS file %s: %s", path, strerror(errno));
        ok = false;
    }
    fclose(f);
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
