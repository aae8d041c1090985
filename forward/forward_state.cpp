// SPDX-License-Identifier: Apache-2.0
// Reading and atomically replacing the state file.
#include "forward_state.h"

#include "durable_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

} // namespace

bool state_read(const std::string &path, std::vector<state_entry> &out, std::string &err)
{
    out.clear();
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr) {
        if (errno == ENOENT)
            return true;
        err = strerror(errno);
        return false;
    }
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    size_t number = 0;
    bool ok = true;
    while (ok && (len = getline(&line, &cap, f)) >= 0) {
        number++;
        // getline returns a line without its line end only at the end of the file; state_write
        // ends each line with one, so such a line counts as cut off.
        if (len == 0 || line[len - 1] != '\n') {
            ok = false;
            break;
        }
        line[len - 1] = '\0';
        if (number == 1) {
            ok = strcmp(line, kStateHeader) == 0;
            continue;
        }
        state_entry e;
        const char *at = line;
        // For "12 340 name", the first read stops at the space, which at++ steps over, the second
        // yields 340, and at is left on the name. A mismatch ends the chain before at can run past
        // the terminator.
        if (!read_decimal(at, e.inode) || *at++ != ' ' || !read_decimal(at, e.offset) || *at++ != ' ' ||
            *at == '\0' || strchr(at, ' ') != nullptr) {
            ok = false;
            break;
        }
        e.name = at;
        out.push_back(std::move(e));
    }
    // getline gives -1 for end of file and for failure alike; ferror tells them apart and must be
    // asked before fclose.
    bool read_failed = ferror(f) != 0;
    int read_errno = errno;
    free(line);
    fclose(f);
    if (read_failed) {
        err = strerror(read_errno);
        return false;
    }
    if (!ok || number == 0) {
        err = "line " + std::to_string(number == 0 ? 1 : number) + " is not what this program writes";
        out.clear();
        return false;
    }
    return true;
}

int state_write(const std::string &path, const std::string &temp_path, const std::vector<state_entry> &entries)
{
    std::string text = std::string(kStateHeader) + "\n";
    // Two 20-digit numbers, two spaces and the terminator take 43 bytes at most.
    char number[48];
    for (const state_entry &e : entries) {
        snprintf(number, sizeof number, "%" PRIu64 " %" PRIu64 " ", e.inode, e.offset);
        text += number;
        text += e.name;
        text += '\n';
    }
    // An error can also mean that only the folder sync failed, with the new text already at path.
    return replace_file(path, temp_path, text, 0644);
}
