// SPDX-License-Identifier: Apache-2.0
// The gateway's durable command queue: every command taken from the broker
// and each step it makes (written to the command file, taken by the server,
// acknowledged, dropped) as one line appended to a journal in the data
// folder and synced before the step has any effect, so a SIGKILL or a power
// cut loses none of them. The journal is rewritten whole, through a
// temporary file and a rename, at each start and when it has grown.
#pragma once

#include "command_message.h"
#include "device_names.h"

#include <cstdint>
#include <map>
#include <string>

constexpr const char *kJournalName = ".tracker_forward.commands";
constexpr const char *kJournalTempName = ".tracker_forward.commands.tmp";
constexpr const char *kJournalHeader = "tracker_forward commands 1";

enum class command_state : char {
    queued = 'Q',    // waits for the tracker to log in at this gateway
    writing = 'W',   // about to be written to the command file (size_before tells where)
    appended = 'P',  // in the command file, up to end: waits for the server to take it
    ack_due = 'T',   // its acknowledgement (result) is to be published
    done = 'D',      // finished; kept until it expires so its id is never taken twice
};

struct journal_command {
    uint64_t seq = 0;
    char imei[kImeiText] = {};
    int64_t received = 0;   // Unix time
    int64_t expires = 0;    // Unix time
    id_kind kind = id_kind::none;
    std::string id;         // empty when kind is none
    std::string text;       // without line end
    command_state state = command_state::queued;
    uint64_t ino = 0;       // the command file written to
    uint64_t size_before = 0;  // its size just before the write
    uint64_t end = 0;       // just past the line written
    uint64_t offset_seq = 0;   // the server's offset record number before the write
    std::string result;     // ack_due: "taken" or the reason of a refusal
    int ack_mid = 0;        // its acknowledgement in flight (not journaled)
};

struct command_journal {
    std::string path = kJournalName, temp_path = kJournalTempName;
    int fd = -1;
    uint64_t next_seq = 1;
    uint64_t lines = 0;                           // lines in the file now
    int write_err = 0;                            // why it could not be rewritten at the start (fd is then -1)
    std::map<uint64_t, journal_command> commands; // by seq: the order they came in
};

// Reads the journal (a last line cut short by a crash is left out), then
// rewrites it whole with what is still live. False with the reason in err
// when it cannot be read or holds lines this program never writes; when
// only the rewrite fails, true with write_err set and no descriptor.
bool journal_open(command_journal &j, int64_t now, std::string &err);
void journal_close(command_journal &j);

// Each step: its line appended first (synced where a crash could otherwise
// lose a command or write it twice). Returns 0 or the errno of the failure
// (the step is then not made in memory either). journal_add takes a command
// in state queued, or in state writing with ino, size_before and offset_seq
// set when it is to be written to the command file at once.
int journal_add(command_journal &j, journal_command c);
int journal_writing(command_journal &j, journal_command &c, uint64_t ino, uint64_t size_before, uint64_t offset_seq);
int journal_appended(command_journal &j, journal_command &c, uint64_t ino, uint64_t end);
int journal_back_to_queue(command_journal &j, journal_command &c);
int journal_ack_due(journal_command &c, command_journal &j, const std::string &result);
int journal_done(command_journal &j, journal_command &c);

// Rewrites the journal when it holds many more lines than live commands,
// and forgets finished commands whose time has passed.
void journal_tidy(command_journal &j, int64_t now);
