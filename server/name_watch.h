// SPDX-License-Identifier: Apache-2.0
// Telling every connection that a device file's name may have been taken
// from the file it holds open (a rotation), without a system call per
// append while nothing was renamed.
//
// The parent's folder watch (command_watch.h: one inotify watch on the
// working directory) sees each rename or removal of a location, event,
// command-output or diagnostic-log file and bumps a generation in the page
// the parent shares with every child (server_metrics.h). A connection looks
// at a file's name (lstat) only when the generation moved since it last
// looked at that file. Where that cannot be relied on (no shared page, no
// folder watch, the watch lost, or the parent gone) it looks before every
// append, as it would without the watch.
#pragma once

#include <cstdint>

/* ---- parent */

// The inotify events the folder's watch needs for the names, besides those
// the command watch asks for.
uint32_t name_watch_folder_events();
// Once, before the first fork: shares the page and, when the folder is
// watched, tells the children to rely on the generation. Otherwise says on
// standard error that each append looks at the name.
void name_watch_start(bool folder_watched);
// An event of the folder's watch (name: the entry it names, "" for none).
void name_watch_folder_event(uint32_t mask, const char *name);
// The watch's queue overflowed: events were lost, any name may have changed.
void name_watch_overflow();

/* ---- child */

// The parent has ended: nobody tells of renames any more.
void name_watch_parent_ended();
// The generation now (take it before opening a file at its name).
uint64_t name_watch_generation();
// True when no device file's name can have changed since the generation in
// seen was taken. Otherwise seen becomes the generation now (taken before the
// caller looks at the name) and the answer is false: look.
bool name_watch_unchanged(uint64_t &seen);
