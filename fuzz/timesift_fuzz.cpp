// SPDX-License-Identifier: Apache-2.0
// timesift's search and scan on a file and a range from the input.
//
// Input: one byte of options (bit 0: the file comes through a pipe; bit 1:
// linear), the range's start and end as 4 bytes each (high first; end 0: no
// end), then the file.
//
// Check: what is printed equals a plain scan from the file's first byte, for
// every file whose stamps do not decrease, for every pipe, and for every
// linear run. The plain scan reads each line's stamp with the tools' own
// parse_date, so it tests the search, the quick line walk and the cached
// stamps against the slow path, not the reading of a stamp itself.
#include "fuzz_entry.h"
#include "fuzz_support.h"
#include "sift_output.h"
#include "sift_print.h"
#include "sift_reader.h"
#include "sift_stamp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr const char *kTarget = "timesift";

// Lines run from their first digit to the next carriage return or newline;
// a last line without its end is not a line. decreased: somewhere in the file
// a stamp is earlier than the one before it (lines without a stamp are left
// out of the order).
std::string plain_scan(const std::string &data, uint64_t start, uint64_t end, bool linear, bool &decreased)
{
    std::string out;
    uint64_t previous = 0;
    bool stopped = false;
    decreased = false;
    for (size_t i = 0;;) {
        size_t digit = data.find_first_of("0123456789", i);
        if (digit == std::string::npos)
            break;
        size_t eol = data.find_first_of("\r\n", digit);
        if (eol == std::string::npos)
            break;
        size_t len = eol - digit;
        uint64_t t = static_cast<uint64_t>(parse_date(data.data() + digit, std::min(len, kStampWindow)));
        if (t != 0) {
            decreased |= t < previous;
            previous = t;
        }
        // Past the end the scan is over, but the order is told for the
        // whole file: the search may land anywhere in it.
        stopped |= end != 0 && t > end && !linear;
        if (!stopped && t > start && (end == 0 || t <= end))
            out.append(data, digit, len).append("\n");
        i = eol + 1;
    }
    return out;
}

std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The run of the tool, its messages on standard error put aside.
std::string sift(sift_file &file, uint64_t start, uint64_t end, bool linear)
{
    static sift_reader *probe = new sift_reader;
    static sift_reader *scan = new sift_reader;
    static out_buffer *out = new out_buffer;
    int out_fd = memfd_create("timesift-out", MFD_CLOEXEC);
    FUZZ_CHECK(kTarget, out_fd >= 0, "memfd_create failed");
    out->fd = out_fd;
    out->len = 0;
    out->error = 0;
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 2);
    int status = time_sift(file, start, end, linear, *probe, *scan, *out);
    dup2(saved, 2);
    close(saved);
    close(null);
    FUZZ_CHECK(kTarget, status == 0, "timesift failed on a readable file");
    std::string printed = read_all(out_fd);
    close(out_fd);
    return printed;
}

}  // namespace

int fuzz_timesift(const uint8_t *data, size_t size)
{
    InputReader in(data, size);
    uint8_t options = in.byte();
    bool through_pipe = (options & 1) != 0;
    bool linear = (options & 2) != 0;
    uint64_t start = in.u32();
    uint64_t end = in.u32();
    const uint8_t *text = nullptr;
    size_t n = in.take(in.left(), text);
    std::string content(reinterpret_cast<const char *>(text), n);

    bool decreased = false;
    std::string want = plain_scan(content, start, end, linear, decreased);

    sift_file file;
    file.name = "input";
    int fds[2] = {-1, -1};
    if (through_pipe) {
        // The whole file must fit in the pipe: nobody writes while the tool reads.
        FUZZ_CHECK(kTarget, pipe2(fds, O_CLOEXEC) == 0, "pipe failed");
        if (fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(std::max<size_t>(n, 4096))) < static_cast<int>(n)) {
            close(fds[0]);
            close(fds[1]);
            return 0;
        }
        FUZZ_CHECK(kTarget, write(fds[1], content.data(), n) == static_cast<ssize_t>(n), "pipe write failed");
        close(fds[1]);
        file.fd = fds[0];
    } else {
        file.fd = memfd_create("timesift-in", MFD_CLOEXEC);
        FUZZ_CHECK(kTarget, file.fd >= 0, "memfd_create failed");
        FUZZ_CHECK(kTarget, write(file.fd, content.data(), n) == static_cast<ssize_t>(n), "memfd write failed");
        file.seekable = true;
        file.size = n;
    }
    std::string got = sift(file, start, end, linear);
    close(file.fd);
    if ((through_pipe || linear || !decreased) && got != want) {
        size_t at = 0;
        while (at < got.size() && at < want.size() && got[at] == want[at])
            at++;
        size_t line = want.rfind('\n', at == 0 ? 0 : at - 1);
        line = line == std::string::npos || at == 0 ? 0 : line + 1;
        fprintf(stderr, "timesift printed %zu bytes, a plain scan %zu; they part at byte %zu:\n  printed: %.80s\n  plain:   %.80s\n",
                got.size(), want.size(), at, got.c_str() + std::min(line, got.size()),
                want.c_str() + std::min(line, want.size()));
        fuzz_fail(kTarget, "printed lines differ from a plain scan of the whole file");
    }
    return 0;
}
