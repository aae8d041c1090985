// Reading and emptying a device's command file: each line goes to a sender,
// and what was sent is removed from the front of the file.
#pragma once

#include <cstddef>

constexpr size_t kSegmentMax = 4094;     // longest piece of a command line taken at once
constexpr size_t kShortestCommand = 3;   // shorter pieces, line end counted, are skipped

// Takes one command text; returns false when it could not be queued, which
// stops the reading there.
using CommandSender = bool (*)(void *context, const char *text);

struct CommandFileTake {
    enum Outcome {
        nothing,      // no file, an empty one, or not a regular file
        unemptiable,  // readable but not writable: err tells why
        busy,         // someone held the file open and may_wait was set: nothing taken
        taken,        // lines were read (perhaps none) and removed; err: why emptying failed
    } outcome;
    int err;          // errno as described above, else 0
    bool stopped;     // the sender refused a command: it and what follows stay in the file
};

// Reads the file's lines in order and removes those sent. A write lease makes
// reading and emptying one step; when someone holds the file open and may_wait
// is set, nothing is done (busy), else the file is taken without the lease.
CommandFileTake take_command_file(const char *path, bool may_wait, CommandSender send, void *context);
