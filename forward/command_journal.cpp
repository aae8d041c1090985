// SPDX-License-Identifier: Apache-2.0
// The command journal's lines, their replay and the journal's rewriting.
//
//   A <seq> <imei> <received> <expires> <kind> <id or -> <text>
//   W <seq> <ino> <size before>  <offset record number>
//   P <seq> <ino> <end>         (the inode again: the write may have made the file)
//   Q <seq>                      back in the queue (it was never written)
//   T <seq> <result>
//   D <seq>
#include "command_journal.h"

#include "durable_file.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint64_t kRewriteAtLines = 4096;

// Only two steps need the sync: a command taken from the broker (it is
// acknowledged to the broker already, so the journal is its only copy) and
// the step before a write to the command file (after a crash it tells that
// the file must be looked at before the line is written again). Every later
// step, lost in a crash, is found again from the command file and the
// server's offset, or at worst sends one more acknowledgement.
int append_line(command_journal &j, const std::string &line, bool sync)
{
    if (j.fd < 0)
        return EBADF;
    int rc = write_all(j.fd, line.data(), line.size());
    if (rc == 0 && sync && fdatasync(j.fd) != 0)
        rc = errno;
    if (rc == 0)
        for (char ch : line)
            j.lines += ch == '\n';
    return rc;
}

std::string add_line(const journal_command &c)
{
    char head[160];
    snprintf(head, sizeof head, "A %" PRIu64 " %s %" PRId64 " %" PRId64 " %c ", c.seq, c.imei, c.received, c.expires,
             static_cast<char>(c.kind));
    return std::string(head) + (c.kind == id_kind::none ? std::string("-") : c.id) + " " + c.text + "\n";
}

// The lines that bring a command to its state from its A line.
std::string state_lines(const journal_command &c)
{
    char line[160];
    std::string out;
    switch (c.state) {
    case command_state::queued:
        break;
    case command_state::writing:
        snprintf(line, sizeof line, "W %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", c.seq, c.ino, c.size_before,
                 c.offset_seq);
        out = line;
        break;
    case command_state::appended:
        snprintf(line, sizeof line,
                 "W %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\nP %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", c.seq,
                 c.ino, c.size_before, c.offset_seq, c.seq, c.ino, c.end);
        out = line;
        break;
    case command_state::ack_due:
        snprintf(line, sizeof line, "T %" PRIu64 " ", c.seq);
        out = line + c.result + "\n";
        break;
    case command_state::done:
        snprintf(line, sizeof line, "D %" PRIu64 "\n", c.seq);
        out = line;
        break;
    }
    return out;
}

bool read_i64(const char *&p, int64_t &out)
{
    bool neg = *p == '-';
    if (neg)
        p++;
    uint64_t v = 0;
    if (!read_decimal(p, v) || v > static_cast<uint64_t>(INT64_MAX))
        return false;
    out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

bool blank(const char *&p)
{
    if (*p != ' ')
        return false;
    p++;
    return true;
}

// Reads a word up to the next blank (or the end) into out.
bool read_word(const char *&p, std::string &out, size_t max)
{
    const char *s = p;
    while (*p != '\0' && *p != ' ')
        p++;
    if (p == s || static_cast<size_t>(p - s) > max)
        return false;
    out.assign(s, static_cast<size_t>(p - s));
    return true;
}

// Applies one line of the journal; false when it is not one this program writes.
bool replay(command_journal &j, const char *line)
{
    const char *p = line + 1;
    uint64_t seq = 0;
    if (line[0] == '\0' || !blank(p) || !read_decimal(p, seq))
        return false;
    if (line[0] == 'A') {
        journal_command c;
        c.seq = seq;
        std::string imei, kind, id;
        if (!blank(p) || !read_word(p, imei, 16) || imei.size() != 16 || !blank(p) || !read_i64(p, c.received) ||
            !blank(p) || !read_i64(p, c.expires) || !blank(p) || !read_word(p, kind, 1) || !blank(p) ||
            !read_word(p, id, kCommandIdMax) || !blank(p))
            return false;
        memcpy(c.imei, imei.data(), 16);
        c.kind = static_cast<id_kind>(kind[0]);
        if (c.kind != id_kind::none && c.kind != id_kind::text && c.kind != id_kind::number)
            return false;
        c.id = c.kind == id_kind::none ? std::string() : id;
        c.text = p;
        std::string reason;
        command_request check;
        if (!command_parse(c.text.data(), c.text.size(), check, reason))
            return false;
        j.commands[seq] = std::move(c);
        if (seq >= j.next_seq)
            j.next_seq = seq + 1;
        return true;
    }
    auto it = j.commands.find(seq);
    if (it == j.commands.end())
        return true;  // a step of a command dropped at an earlier rewrite
    journal_command &c = it->second;
    switch (line[0]) {
    case 'W':
        if (!blank(p) || !read_decimal(p, c.ino) || !blank(p) || !read_decimal(p, c.size_before) || !blank(p) ||
            !read_decimal(p, c.offset_seq))
            return false;
        c.state = command_state::writing;
        return true;
    case 'P':
        if (!blank(p) || !read_decimal(p, c.ino) || !blank(p) || !read_decimal(p, c.end))
            return false;
        c.state = command_state::appended;
        return true;
    case 'Q':
        c.state = command_state::queued;
        return true;
    case 'T':
        if (!blank(p) || !read_word(p, c.result, 64))
            return false;
        // Reasons hold blanks: the rest of the line.
        c.result += p;
        c.state = command_state::ack_due;
        return true;
    case 'D':
        c.state = command_state::done;
        return true;
    default:
        return false;
    }
}

int rewrite(command_journal &j)
{
    std::string text = std::string(kJournalHeader) + "\n";
    uint64_t lines = 1;
    for (const auto &[seq, c] : j.commands) {
        text += add_line(c);
        std::string more = state_lines(c);
        text += more;
        lines += 1;
        for (char ch : more)
            lines += ch == '\n';
    }
    bool renamed = false;
    int rc = replace_file(j.path, j.temp_path, text, 0600, &renamed);
    if (!renamed)
        return rc;
    // Appends go on in the file just put in place, whether or not the
    // folder's sync succeeded: the old file is gone from the folder.
    if (j.fd >= 0)
        close(j.fd);
    j.fd = open(j.path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (j.fd < 0)
        return errno;
    j.lines = lines;
    return 0;
}

void forget_expired(command_journal &j, int64_t now)
{
    for (auto it = j.commands.begin(); it != j.commands.end();) {
        if (it->second.state == command_state::done && it->second.expires <= now)
            it = j.commands.erase(it);
        else
            ++it;
    }
}

} // namespace

bool journal_open(command_journal &j, int64_t now, std::string &err)
{
    j.commands.clear();
    FILE *f = fopen(j.path.c_str(), "re");
    if (f == nullptr && errno != ENOENT) {
        err = strerror(errno);
        return false;
    }
    if (f != nullptr) {
        char *line = nullptr;
        size_t cap = 0;
        ssize_t len;
        uint64_t number = 0;
        bool ok = true;
        while ((len = getline(&line, &cap, f)) >= 0) {
            number++;
            // A last line without its line end was cut short by a crash in
            // its write: its step never took effect.
            if (len == 0 || line[len - 1] != '\n')
                break;
            line[len - 1] = '\0';
            if (strlen(line) != static_cast<size_t>(len - 1)) {
                ok = false;
                break;
            }
            if (number == 1 ? strcmp(line, kJournalHeader) != 0 : !replay(j, line)) {
                ok = false;
                break;
            }
        }
        bool failed = ferror(f) != 0;
        int read_errno = errno;
        free(line);
        fclose(f);
        if (failed) {
            err = strerror(read_errno);
            return false;
        }
        if (!ok) {
            err = "line " + std::to_string(number) + " is not what this program writes";
            j.commands.clear();
            return false;
        }
    }
    forget_expired(j, now);
    // A folder this process may not write leaves the journal closed: read,
    // but no command can be taken (write_err says why).
    if (int rc = rewrite(j); rc != 0) {
        j.write_err = rc;
        if (j.fd >= 0)
            close(j.fd);
        j.fd = -1;
    }
    return true;
}

void journal_close(command_journal &j)
{
    if (j.fd >= 0)
        close(j.fd);
    j.fd = -1;
}

int journal_add(command_journal &j, journal_command c)
{
    c.seq = j.next_seq;
    std::string lines = add_line(c);
    // Written at once: taken and about to be written in one synced append.
    if (c.state == command_state::writing)
        lines += state_lines(c);
    else
        c.state = command_state::queued;
    if (int rc = append_line(j, lines, true); rc != 0)
        return rc;
    j.next_seq++;
    j.commands[c.seq] = std::move(c);
    return 0;
}

int journal_writing(command_journal &j, journal_command &c, uint64_t ino, uint64_t size_before, uint64_t offset_seq)
{
    journal_command next = c;
    next.state = command_state::writing;
    next.ino = ino;
    next.size_before = size_before;
    next.offset_seq = offset_seq;
    std::string line = state_lines(next);
    if (int rc = append_line(j, line, true); rc != 0)
        return rc;
    c = next;
    return 0;
}

int journal_appended(command_journal &j, journal_command &c, uint64_t ino, uint64_t end)
{
    char line[80];
    snprintf(line, sizeof line, "P %" PRIu64 " %" PRIu64 " %" PRIu64 "\n", c.seq, ino, end);
    if (int rc = append_line(j, line, false); rc != 0)
        return rc;
    c.ino = ino;
    c.end = end;
    c.state = command_state::appended;
    return 0;
}

// A step told by one letter and the command's number: unsynced, since a
// crash that loses it leaves the command in the step before, from which the
// command file and the offset file tell where it stands.
static int mark(command_journal &j, journal_command &c, char letter, command_state state)
{
    char line[64];
    snprintf(line, sizeof line, "%c %" PRIu64 "\n", letter, c.seq);
    if (int rc = append_line(j, line, false); rc != 0)
        return rc;
    c.state = state;
    return 0;
}

int journal_back_to_queue(command_journal &j, journal_command &c) { return mark(j, c, 'Q', command_state::queued); }

int journal_ack_due(journal_command &c, command_journal &j, const std::string &result)
{
    journal_command next = c;
    next.state = command_state::ack_due;
    next.result = result;
    if (int rc = append_line(j, state_lines(next), false); rc != 0)
        return rc;
    c = next;
    c.ack_mid = 0;
    return 0;
}

int journal_done(command_journal &j, journal_command &c) { return mark(j, c, 'D', command_state::done); }

void journal_tidy(command_journal &j, int64_t now)
{
    forget_expired(j, now);
    if (j.lines >= kRewriteAtLines && j.lines > 4 * (j.commands.size() + 1))
        rewrite(j);
}
