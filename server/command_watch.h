// SPDX-License-Identifier: Apache-2.0
// Telling a child when its tracker's command file may hold something new,
// without waking any idle child for nothing.
//
// The parent holds the only inotify instance. A child that has logged a
// tracker in registers its pid and IMEI through a pipe; the parent then
// watches that device's command file (and the working directory for its
// creation) and sends the device's children SIGUSR1 when it changes, or
// when one of them ends (another may then take the device's commands over).
// Which children an event wakes is worked out by the plain table of
// command_watch_table.h. Where the parent has no watch to offer, or once it
// has ended (the pipe then reports an error to the child), a child looks at
// its file once a second instead.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

constexpr int kCommandSignal = SIGUSR1;  // the command file changed, or the device may be free
constexpr int kReplaceSignal = SIGUSR2;  // a newer connection of the same device asks this one to end

/* ---- parent */

// Sets up the watch and the registration pipe; false when the system grants
// no inotify instance (children then look once a second).
bool command_watch_init();
// Descriptors the parent waits on besides the listening socket: -1 when unused.
int command_watch_event_fd();
int command_watch_registration_fd();
// Takes the registrations that arrived, then the file events, and signals the
// children concerned. Call registrations before reaping, so an entry never
// outlives its child.
void command_watch_read_registrations();
void command_watch_read_events();
void command_watch_child_ended(pid_t pid);

/* ---- child */

// Drops the parent's side right after the fork.
void command_watch_after_fork();
// Registers the device with the parent (at every login); true when the
// parent will tell of changes to its command file.
bool command_watch_register(const char *imei);
// The child's end of the registration pipe, waited on for an error alone:
// the parent has ended when nobody holds the other end. -1 once that was
// seen, or when there is no watch.
int command_watch_parent_fd();
// Called when the wait reported that error: the pipe is closed.
void command_watch_parent_ended();
// True once after the parent signalled a change.
bool command_watch_take_signal();
// True once after the parent said it cannot watch the device's command
// file (the user's inotify watches are all taken): look once a second.
bool command_watch_take_unwatched();
// True once a newer connection of the same device asked this one to end.
bool command_watch_take_replaced();
// Installs the signal handlers; both signals stay blocked except in the wait.
void command_watch_child_signals(sigset_t &wait_mask);
