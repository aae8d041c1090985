// SPDX-License-Identifier: Apache-2.0
// The command file of a logged-in connection: the input's bytes are the file,
// written in two parts, the second appended while the first is being sent.
//
// Input: one byte of options (bit 0: a slow tracker that reads 24 bytes a
// pass; the top 4 bits: passes before the append), two bytes (high first)
// telling where the file is cut for the append, then the file's bytes.
//
// Checks: every command sent is exactly one whole line of the file (its line
// end included, or the last line without one once the file is still), is
// printable before its line end, has at most 245 characters, and no line is
// sent more often than the file holds it.
#include "ZR12_packet.h"
#include "ZR12_protocol.h"
#include "command_file.h"
#include "connection_driver.h"
#include "fuzz_entry.h"
#include "fuzz_support.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *kTarget = "command_file";
constexpr const char *kImei = "0123456789ABCDEF";
constexpr const char *kPath = "0123456789ABCDEF.command.txt";
constexpr size_t kSlowRead = 24;
constexpr int kMaxPasses = 20000;
constexpr int kStepsPerPass = 100;

// Appends bytes to the command file and gives it the driver's time, the time
// the server compares with to tell a still file.
void append(const ConnectionDriver &d, const uint8_t *p, size_t n)
{
    int fd = open(kPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    FUZZ_CHECK(kTarget, fd >= 0, "cannot write the command file");
    FUZZ_CHECK(kTarget, write(fd, p, n) == static_cast<ssize_t>(n), "cannot write the command file");
    struct timespec t[2] = {{static_cast<time_t>(d.now()), 0}, {static_cast<time_t>(d.now()), 0}};
    futimens(fd, t);
    close(fd);
}

// The file's lines as the operator wrote them: each with its line end, and
// the last one without, and how often each stands in the file.
std::map<std::string, int> lines_of(const std::string &file)
{
    std::map<std::string, int> out;
    size_t at = 0;
    while (at < file.size()) {
        size_t nl = file.find('\n', at);
        size_t end = nl == std::string::npos ? file.size() : nl + 1;
        out[file.substr(at, end - at)]++;
        at = end;
    }
    return out;
}

bool printable_before_end(const std::string &text)
{
    size_t n = text.size();
    if (n > 0 && text[n - 1] == '\n') {
        n--;
        if (n > 0 && text[n - 1] == '\r')
            n--;
    }
    for (size_t i = 0; i < n; i++)
        if (static_cast<uint8_t>(text[i]) < 0x20 || static_cast<uint8_t>(text[i]) > 0x7E)
            return false;
    return true;
}

// Steps while there is work, writing what the tracker reads.
void pass(ConnectionDriver &d, bool slow)
{
    d.begin_pass();
    d.drain(slow ? kSlowRead : kBufSize);
    d.step();
    for (int i = 0; i < kStepsPerPass && process_has_work(d.conn()); i++) {
        d.drain(slow ? kSlowRead : kBufSize);
        d.step();
    }
    d.drain(slow ? kSlowRead : kBufSize);
}

}  // namespace

int fuzz_command_file(const uint8_t *data, size_t size)
{
    static ScratchDir dir(kTarget);
    dir.clear();
    ScratchDir::Enter enter(dir);
    InputReader in(data, size);
    uint8_t options = in.byte();
    bool slow = (options & 1) != 0;
    int passes_before_append = options >> 4;
    size_t cut = static_cast<size_t>(in.byte()) << 8;
    cut |= in.byte();
    const uint8_t *file = nullptr;
    size_t file_size = in.take(in.left(), file);
    if (cut > file_size)
        cut = file_size;

    std::map<std::string, int> sent;
    {
        ConnectionDriver d(kTarget);
        std::vector<uint8_t> login = ConnectionDriver::login_packet(kImei);
        d.feed(login.data(), login.size());
        for (int i = 0; i < 4; i++)
            pass(d, false);
        size_t setup = d.sent().size();  // the login's reply and setup commands

        // The first part, then passes with the clock standing, so that a last
        // line without its end is not yet taken; then the rest, appended.
        append(d, file, cut);
        for (int i = 0; i < passes_before_append; i++)
            pass(d, slow);
        append(d, file + cut, file_size - cut);
        // The file is still once the clock has moved on two seconds.
        int idle = 0;
        for (int i = 0; i < kMaxPasses && idle < 4; i++) {
            if (i == 4)
                d.advance(2);
            size_t before = d.sent().size();
            pass(d, slow);
            bool quiet = d.sent().size() == before && d.conn().out_len == 0;
            idle = quiet && i > 4 ? idle + 1 : 0;
        }
        for (size_t i = setup; i < d.sent().size(); i++) {
            const SentPacket &p = d.sent()[i];
            if (p.protocol != kProtoCommand)
                continue;
            std::string text(p.data.begin() + 5, p.data.end());
            sent[text]++;
        }
    }

    std::map<std::string, int> lines = lines_of(std::string(reinterpret_cast<const char *>(file), file_size));
    for (const auto &[text, count] : sent) {
        auto it = lines.find(text);
        FUZZ_CHECK(kTarget, it != lines.end(), "a command sent that is no whole line of the file");
        FUZZ_CHECK(kTarget, count <= it->second, "a line sent more often than the file holds it");
        FUZZ_CHECK(kTarget, text.size() <= kCommandTextMax, "a command longer than 245 characters sent");
        FUZZ_CHECK(kTarget, printable_before_end(text), "a command with a byte that is not printable sent");
    }
    return 0;
}
