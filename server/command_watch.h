// Telling a child when its tracker's command file may hold something new,
// without waking any idle child for nothing.
//
// The parent holds the only inotify instance. A child that has logged a
// tracker in registers its pid and IMEI through a pipe; the parent then
// watches that device's command file (and the working directory for its
// creation) and sends the child SIGUSR1 when it changes. Children of other
// devices are not woken, and per-user inotify limits do not grow with the
// number of trackers. Where the parent has no watch to offer, a child looks
// at its file once a second instead.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>

constexpr int kCommandSignal = SIGUSR1;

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
// True once after the parent signalled a change.
bool command_watch_take_signal();
// Installs the signal handler; the signal stays blocked except in the wait.
void command_watch_child_signals(sigset_t &wait_mask);
