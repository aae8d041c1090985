// SPDX-License-Identifier: Apache-2.0
// How far a device's command file has been consumed: the server's own state
// file beside it (<IMEI>.command.offset), its records kept and synced, and
// the lock that makes one connection at a time the device's reader.
#pragma once

#include "offset_record.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

enum class OffsetLock { held, busy, failed };
// Opens the state file (creating it) and takes its lock, which stays with
// this process until offset_release or its end. held: state holds what the
// file records (a fresh state for a new file). busy: another process holds
// it; holder is its pid, or 0 when unknown. failed: errno in err.
OffsetLock offset_lock(const char *path, int &fd, CommandOffset &state, pid_t &holder, int &err);
// Records state in the slot after the last one and syncs it; the other slot
// keeps the previous record whole should a power cut tear this write.
// Returns 0 or the errno of the failure.
int offset_store(int fd, CommandOffset &state);
void offset_release(int &fd);
// True while path still names the state file open as fd. Removing or
// replacing the name leaves the lock on a file nobody else will open: the
// holder then no longer guards the device and must take the name again.
bool offset_still_named(int fd, const char *path);

enum class OffsetHold { kept, taken, taken_again, busy, failed };
// Makes this process the device's reader, or keeps it so. kept: fd is held
// and path still names it. taken: the lock was free and is taken now, state
// read from the file. taken_again: fd was held, but its name had been
// removed or replaced (by hand), so its lock guarded nothing; the name is
// locked again, and a new file there gets state as this process knew it,
// so nothing is sent twice (one left by another process knows better and is
// read). busy: another process holds it (holder its pid, or 0). failed:
// errno in err; state stays as it was.
OffsetHold offset_hold(const char *path, int &fd, CommandOffset &state, pid_t &holder, int &err);

// Records a cut seen while no connection serves the device: when the command
// file is now shorter than the recorded offset (emptied or cut by an
// operator), the offset goes back to its start, so that the next connection
// reads from there what was written after the cut. The lock is an
// open-file-description one, held for this one step: a connection that
// logs in meanwhile finds the device busy with no pid to ask, and tries
// again a second later. recorded: the record was written; unchanged: no
// cut, no offset file, or a connection holds the device (it sees the file
// itself); failed: errno in err.
enum class CutNote { recorded, unchanged, failed };
CutNote offset_note_cut(const char *offset_path, const char *command_path, int &err);
