// SPDX-License-Identifier: Apache-2.0
// The command channel of one connection: which connection reads a device's
// command file, when it looks, the look that queues the file's lines as
// server commands, and the commands put back when the connection ends.
#pragma once

#include "ZR12_send.h"
#include "command_file.h"
#include "command_offset.h"
#include "log_sink.h"
#include "util.h"

#include <cstddef>
#include <cstdint>

// The most commands one look can queue: the output queue holds 4096 bytes
// and the shortest command packet takes 18.
constexpr size_t kQueuedMax = 256;
constexpr size_t kLinesPerLook = 1024;  // then the loop serves the tracker before the next look

// A command queued by the last look, so that it can be put back while it is
// not yet written to the socket.
struct QueuedCommand {
    uint64_t stream_end;   // the output queue's total once its packet was queued
    uint64_t start;        // file offset of its line
    uint64_t prefix_hash;  // the record's hashes with the offset at its line
    uint64_t tail_hash;
};

// What the channel uses of its connection: the device, its command file and
// the state file beside it (all named at the login), the output queue that
// its commands go to, and the diagnostic log.
struct ChannelContext {
    const char *imei;
    const char *command_path;
    const char *offset_path;
    OutQueue out;
    LogSink log;
};

struct CommandChannel {
    bool poll_due;               // the command file may hold something new
    bool watched;                // the parent tells of changes; else look once a second
    bool waiting_for_device;     // another connection reads this device's file: try again each second
    bool compact_due;            // all consumed: empty the file once the queue is written
    bool compact_impossible;     // no lease on this file for us: it is never emptied
    bool superseded;             // a newer connection took the device's state file: this one ends
    int64_t pending_look;        // wall-clock second to look again at a last line without line end; 0: none
    int64_t last_replace_signal; // when the connection holding the device was last asked to end
    int offset_fd;               // the device's state file, locked while >= 0
    char held_imei[kImeiText];   // the device whose state file is held
    uint8_t reported;            // kReported* bits: failures already logged
    CommandOffset state;         // mirror of the state file
    size_t queued_count;
    QueuedCommand queued[kQueuedMax];
    ChannelContext context;      // bound when the record is set up
};

void reset_command_channel(CommandChannel &ch, const ChannelContext &context);
// At login: takes the device's commands over (or asks the connection that
// holds them to end), registers the device with the parent's watch and
// marks a look due. A login with another IMEI first gives up the previous
// device.
void channel_start(CommandChannel &ch, int64_t now);
// The wall-clock second at which the command file must be looked at without
// word from the parent: each second while nobody tells of changes or
// another connection holds the device, when a last line without line end
// may have become whole; INT64_MAX when none, as before the login.
int64_t channel_look_deadline(const CommandChannel &ch, bool logged_in, int64_t now);

// What the loop's wait brought for the command channel.
struct ChannelWake {
    bool timer_fired;  // the deadline of channel_look_deadline (or another) passed
    bool signalled;    // the parent told of a change, or of the end of a connection of this device
    bool parent_gone;  // the parent has ended: nobody tells of changes any more
    bool unwatched;    // the parent cannot watch the command file: nobody tells of changes
};
// Updates the channel; returns whether a look is due.
bool channel_woken(CommandChannel &ch, const ChannelWake &w, bool logged_in, int64_t now);

// Looks at the command file and queues its new lines as server commands.
void channel_look(CommandChannel &ch, int64_t now);
// At the end of the connection: commands queued but not yet written to the
// socket go back to the file (the offset moves back to the first of them),
// and the device is given up. Safe to call more than once.
void channel_release(CommandChannel &ch, int64_t now);
