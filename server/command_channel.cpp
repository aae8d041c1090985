// SPDX-License-Identifier: Apache-2.0
// The command channel of one connection: taking the device's commands over,
// the look that queues the command file's new lines from the consumed offset
// on, emptying the file when allowed, and putting unsent commands back.
#include "command_channel.h"

#include "ZR12_send.h"
#include "command_watch.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

// The file is emptied once this many consumed bytes lie before the offset
// and everything has been consumed (and only under a lease).
constexpr uint64_t kCompactAt = 1;

static_assert(kBufSize / (kShortHeader + 5 + kShortestCommand + kTrailer) < kQueuedMax,
              "a full output queue holds more commands than a look keeps track of");

// Failures logged once until they clear.
enum : uint8_t {
    kReportedWaiting = 1,      // another connection holds the device
    kReportedLock = 2,         // the state file could not be opened or locked
    kReportedNotRegular = 4,
    kReportedRead = 8,
    kReportedStore = 16,       // also: look again each second
};

void reset_command_channel(CommandChannel &ch, const ChannelContext &context)
{
    ch.context = context;
    ch.poll_due = ch.watched = ch.waiting_for_device = false;
    ch.compact_due = ch.compact_impossible = false;
    ch.superseded = false;
    ch.pending_look = 0;
    ch.last_replace_signal = 0;
    ch.offset_fd = -1;
    ch.held_imei[0] = '\0';
    ch.reported = 0;
    ch.queued_count = 0;
}

// Why a look stopped short or failed in part: kReported* bits with what
// each needs to be said. Said once, at the end of the look, by say_trouble.
struct LookTrouble {
    uint8_t bits = 0;
    pid_t holder = 0;   // kReportedWaiting: the connection that holds the device
    int lock_err = 0;   // kReportedLock
    int read_err = 0;   // kReportedRead
    int store_err = 0;  // kReportedStore
};

// Writes a line for each trouble not said since it last cleared; each says
// why commands are held up or refused.
static void say_trouble(CommandChannel &ch, const ChannelContext &cx, const LookTrouble &t, int64_t now)
{
    const uint8_t fresh = t.bits & static_cast<uint8_t>(~ch.reported);
    ch.reported |= t.bits;
    if (fresh & kReportedWaiting)
        sink_failure(cx.log, now, "another connection (process %d) reads this device's commands: asked it to end\n",
                     static_cast<int>(t.holder));
    if (fresh & kReportedLock)
        sink_failure(cx.log, now, "cannot lock %s: %s: commands wait\n", cx.offset_path, strerror(t.lock_err));
    if (fresh & kReportedNotRegular)
        sink_failure(cx.log, now, "command file %s is not a regular file: it is not read\n", cx.command_path);
    if (fresh & kReportedRead)
        sink_failure(cx.log, now, "cannot read command file %s: %s\n", cx.command_path, strerror(t.read_err));
    if (fresh & kReportedStore)
        sink_failure(cx.log, now, "cannot record the offset of command file %s: %s: its commands wait\n",
                     cx.command_path, strerror(t.store_err));
}

static bool hold_device(CommandChannel &ch, const ChannelContext &cx, LookTrouble &t, int64_t now);

void channel_start(CommandChannel &ch, int64_t now)
{
    const ChannelContext &cx = ch.context;
    // Taken at the login itself, so that of two connections of one device
    // the one that logged in later is always the one that stays.
    if (ch.offset_fd < 0 || strcmp(ch.held_imei, cx.imei) != 0) {
        LookTrouble t;
        hold_device(ch, cx, t, now);
        say_trouble(ch, cx, t, now);
    }
    ch.poll_due = true;
    ch.watched = command_watch_register(cx.imei);
}

// True while nobody tells of changes that matter: no watch, another
// connection holding the device, or an offset that could not be recorded.
static bool looks_each_second(const CommandChannel &ch)
{
    return !ch.watched || ch.waiting_for_device || (ch.reported & kReportedStore);
}

int64_t channel_look_deadline(const CommandChannel &ch, bool logged_in, int64_t now)
{
    if (!logged_in)
        return INT64_MAX;
    int64_t deadline = looks_each_second(ch) ? now + 1 : INT64_MAX;
    if (ch.pending_look > 0 && ch.pending_look < deadline)
        deadline = ch.pending_look;
    return deadline;
}

bool channel_woken(CommandChannel &ch, const ChannelWake &w, bool logged_in, int64_t now)
{
    if (w.parent_gone || w.unwatched) {
        // A change may have gone untold since the parent ended, or since
        // the login when the parent could not watch the file.
        ch.watched = false;
        ch.poll_due = true;
    }
    if (w.signalled)
        ch.poll_due = true;
    if (w.timer_fired && logged_in &&
        (looks_each_second(ch) || (ch.pending_look > 0 && now >= ch.pending_look)))
        ch.poll_due = true;
    return ch.poll_due;
}

/* ---- holding the device */

// Makes this connection the reader of its device's commands, or keeps it
// so; true when it is. The lock on the device's offset file is the device.
// Until this connection has it, another connection of the same device reads
// the file: that one is asked to end (at most once a second), and this one
// tries again when woken or a second later. The file held may have been
// removed or replaced by hand: its lock then guards nothing, and a newer
// connection may have locked a new file under the name. The name is taken
// again; a newer holder keeps the device and this connection ends, as when
// that one asks it to. A device held before under another IMEI (a second
// login on the connection) is given up first.
static bool hold_device(CommandChannel &ch, const ChannelContext &cx, LookTrouble &t, int64_t now)
{
    if (ch.offset_fd >= 0 && strcmp(ch.held_imei, cx.imei) != 0) {
        // What was queued for the previous device goes out on this
        // connection all the same.
        ch.queued_count = 0;
        offset_release(ch.offset_fd);
        ch.compact_due = ch.compact_impossible = false;
        ch.pending_look = 0;
    }
    const bool had = ch.offset_fd >= 0;
    pid_t holder = 0;
    int err = 0;
    switch (offset_hold(cx.offset_path, ch.offset_fd, ch.state, holder, err)) {
    case OffsetHold::kept:
        return true;
    case OffsetHold::taken_again:
        sink_line(cx.log, now, "offset file %s was removed or replaced: taken again\n", cx.offset_path);
        return true;
    case OffsetHold::taken:
        snprintf(ch.held_imei, sizeof ch.held_imei, "%s", cx.imei);
        ch.waiting_for_device = false;
        ch.reported &= static_cast<uint8_t>(~(kReportedWaiting | kReportedLock));
        ch.compact_due = ch.compact_impossible = false;
        return true;
    case OffsetHold::busy:
        if (had) {
            ch.superseded = true;
            ch.queued_count = 0;
            return false;
        }
        ch.waiting_for_device = true;
        // The lock holder is the older connection: it puts its unsent
        // commands back and ends, and its lock goes with it.
        if (holder > 0 && holder != getpid() && now != ch.last_replace_signal) {
            kill(holder, kReplaceSignal);
            ch.last_replace_signal = now;
        }
        t.bits |= kReportedWaiting;
        t.holder = holder;
        return false;
    case OffsetHold::failed:
        ch.waiting_for_device = true;
        t.bits |= kReportedLock;
        t.lock_err = err;
        return false;
    }
    return false;
}

/* ---- the look */

// Empties the file under a lease when everything in it has been consumed
// and written to the socket.
static void compact(CommandChannel &ch, const ChannelContext &cx, const FileLook &seen, LookTrouble &t)
{
    int fd = -1;
    FileLook after{};
    switch (compact_start(cx.command_path, seen, fd, after)) {
    case CompactStart::leased:
        offset_reset(ch.state, after.ino);
        ch.state.size_seen = after.size;
        ch.state.mtime_ns = after.mtime_ns;
        // Recorded under the lease, so no line appended after the emptying
        // meets the old offset. Should the record fail, the next look finds
        // the file shorter than the offset and reads it from the start.
        if (int err = offset_store(ch.offset_fd, ch.state); err != 0) {
            t.bits |= kReportedStore;
            t.store_err = err;
        }
        compact_finish(fd);
        ch.compact_due = false;
        return;
    case CompactStart::busy:
        return;  // tried again at a later look: a writer's close is one
    case CompactStart::impossible:
        ch.compact_impossible = true;
        ch.compact_due = false;
        return;
    }
}

// The look itself; what stops it short or fails is left in t.
static void look_at_file(CommandChannel &ch, const ChannelContext &cx, LookTrouble &t, int64_t now)
{
    if (!hold_device(ch, cx, t, now))
        return;
    // A look runs with an empty output queue: every command of the last
    // one has been written to the socket.
    ch.queued_count = 0;

    int fd = -1, err = 0;
    FileLook look{};
    switch (open_command_file(cx.command_path, fd, look, err)) {
    case CommandOpen::absent:
        ch.pending_look = 0;
        ch.reported &= static_cast<uint8_t>(~(kReportedNotRegular | kReportedRead));
        return;
    case CommandOpen::not_regular:
        t.bits |= kReportedNotRegular;
        return;
    case CommandOpen::failed:
        t.bits |= kReportedRead;
        t.read_err = err;
        return;
    case CommandOpen::opened:
        ch.reported &= static_cast<uint8_t>(~kReportedNotRegular);
        break;
    }

    const CommandOffset before = ch.state;
    CommandOffset &s = ch.state;
    // A last line without line end is taken once the file has been still
    // for a whole second: the clock's seconds must have moved on twice.
    const int64_t mtime_s = look.mtime_ns / 1000000000;
    const bool quiet = now >= mtime_s + 2;
    switch (offset_match(s, fd, look, quiet)) {
    case Match::failed:
        t.bits |= kReportedRead;
        t.read_err = errno;
        close(fd);
        return;
    case Match::wait:
        // What the record saw stays, so the next look compares with it.
        ch.pending_look = mtime_s + 2;
        close(fd);
        return;
    case Match::moved:
        ch.compact_impossible = false;
        break;
    case Match::restarted:
        if (before.offset > 0)
            sink_line(cx.log, now, "command file %s was replaced or rewritten: read from its start\n", cx.command_path);
        ch.compact_due = ch.compact_impossible = false;
        break;
    case Match::same:
        break;
    }
    s.size_seen = look.size;
    s.mtime_ns = look.mtime_ns;

    if (s.offset == look.size) {
        // Nothing new. The file is closed first: an open descriptor, even
        // this one, refuses the lease.
        close(fd);
        ch.pending_look = 0;
        if (ch.compact_due && !ch.compact_impossible && s.offset > 0)
            compact(ch, cx, look, t);
        else if (s.ino != before.ino || s.offset != before.offset)
            offset_store(ch.offset_fd, s);
        return;
    }
    ch.compact_due = false;

    LineReader r;
    line_reader_start(r, fd, s.offset, look.size, s.prefix_hash, quiet);
    const uint64_t out_len_before = *cx.out.len, out_total_before = *cx.out.total;
    bool more = false, pending = false, read_failed = false;
    for (size_t lines = 0; lines < kLinesPerLook; lines++) {
        uint64_t hash_before = r.hash;
        CommandLine line;
        int got = next_command_line(r, line, pending);
        if (got < 0) {
            t.bits |= kReportedRead;
            t.read_err = errno;
            read_failed = true;
            break;
        }
        if (got == 0)
            break;
        if (line.verdict == LineVerdict::too_long) {
            sink_failure(cx.log, now, "command of %" PRIu64 " characters refused: longer than %zu\n", line.length,
                        kCommandLineMax);
        } else if (line.verdict == LineVerdict::control_byte) {
            sink_failure(cx.log, now, "command of %" PRIu64 " characters refused: it holds the byte 0x%02x\n", line.length,
                        line.bad_byte);
        } else if (line.verdict == LineVerdict::send) {
            // A command that does not fit behind what is queued is the first
            // of the next look (asked before queueing: nothing is dropped).
            size_t packet = kShortHeader + 5 + static_cast<size_t>(line.length) + kTrailer;
            if (ch.queued_count == kQueuedMax || packet > kBufSize - *cx.out.len ||
                queue_command(cx.out, cx.log, line.text, now) != SendResult::queued) {
                r.pos = line.start;
                r.hash = hash_before;
                more = true;
                break;
            }
            QueuedCommand &q = ch.queued[ch.queued_count++];
            q.stream_end = *cx.out.total;
            q.start = line.start;
            q.prefix_hash = hash_before;
            if (!tail_hash_at(r, line.start, q.tail_hash))
                q.tail_hash = 0;  // never matches: putting it back would read the file anew
        }
        more = lines + 1 == kLinesPerLook;
    }
    if (!read_failed)
        ch.reported &= static_cast<uint8_t>(~kReportedRead);
    ch.pending_look = pending ? mtime_s + 2 : 0;
    if (r.pos != s.offset) {
        s.offset = r.pos;
        s.prefix_hash = r.hash;
        if (!tail_hash_at(r, r.pos, s.tail_hash))
            s.tail_hash = 0;
    }
    if (s.ino != before.ino || s.offset != before.offset) {
        // The offset is durable before any of these commands reaches the
        // socket. When it cannot be recorded they are taken back out of the
        // queue: sent now, they would be sent again by the next connection.
        if (int store_err = offset_store(ch.offset_fd, s); store_err != 0) {
            *cx.out.len = out_len_before;
            *cx.out.total = out_total_before;
            ch.queued_count = 0;
            uint64_t seq = s.seq;
            s = before;
            s.seq = seq;
            t.bits |= kReportedStore;
            t.store_err = store_err;
            close(fd);
            return;
        }
        ch.reported &= static_cast<uint8_t>(~kReportedStore);
    }
    close(fd);
    if (more)
        ch.poll_due = true;  // the rest once the queue has drained
    else if (!pending && s.offset == look.size && s.offset >= kCompactAt && !ch.compact_impossible) {
        ch.compact_due = true;
        ch.poll_due = true;  // empties the file once the queue is written
    }
}

void channel_look(CommandChannel &ch, int64_t now)
{
    ch.poll_due = false;
    if (ch.superseded)
        return;
    LookTrouble t;
    look_at_file(ch, ch.context, t, now);
    say_trouble(ch, ch.context, t, now);
}

/* ---- the end */

void channel_release(CommandChannel &ch, int64_t now)
{
    const ChannelContext &cx = ch.context;
    if (ch.offset_fd < 0)
        return;
    uint64_t written = *cx.out.total - *cx.out.len;
    size_t first = 0;
    while (first < ch.queued_count && ch.queued[first].stream_end <= written)
        first++;
    if (first < ch.queued_count) {
        const QueuedCommand &q = ch.queued[first];
        ch.state.offset = q.start;
        ch.state.prefix_hash = q.prefix_hash;
        ch.state.tail_hash = q.tail_hash;
        size_t n = ch.queued_count - first;
        if (int err = offset_store(ch.offset_fd, ch.state); err != 0)
            sink_failure(cx.log, now, "cannot put %zu unsent commands back in command file %s: %s\n", n, cx.command_path,
                        strerror(err));
        else
            sink_failure(cx.log, now, "%zu commands not written to the tracker stay in the command file\n", n);
    }
    ch.queued_count = 0;
    offset_release(ch.offset_fd);
}
