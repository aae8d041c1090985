// The command channel of one connection: when its command file is looked at,
// and the poll that sends the file's lines to the tracker.
#pragma once

#include <cstdint>

struct Connection;

struct CommandChannel {
    bool poll_due;               // the command file may hold something new
    bool watched;                // the parent tells of changes; else look once a second
    bool unemptiable_reported;   // the file could not be emptied, and that was logged
    int lease_waits;             // polls put off because someone had the file open
};

void reset_command_channel(CommandChannel &ch);
// At login: registers the device with the parent's watch and marks a poll due.
void start_command_channel(Connection &c);
// True while the command file must be looked at every second: no watch
// tells of its changes, or the last look was put off by another opener.
bool looks_each_second(const Connection &c);
// After the loop's wait: a poll is due when the parent signalled a change, or
// when the timer fired on a connection that looks each second.
void command_channel_after_wait(Connection &c, bool timer_fired);
// Sends the command file's lines as server commands and empties the file.
void process_command_file(Connection &c, int64_t now);
