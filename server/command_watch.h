// Telling when the device's command file may hold something new, so that an
// idle child neither reopens the file at every pass nor waits long for a
// command: an inotify watch on the file and on its creation where the system
// grants one, and a look once a second where it does not.
#pragma once

struct Connection;

// Watches the command file of c.command_path (after a login) and marks a poll due.
void command_watch_start(Connection &c);
// Reads the pending events of c.watch_fd; marks a poll due when one concerns
// the command file.
void command_watch_read(Connection &c);
// Called by the loop once a second: marks a poll due where no watch tells.
void command_watch_tick(Connection &c);
void command_watch_stop(Connection &c);
