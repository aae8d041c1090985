// SPDX-License-Identifier: Apache-2.0
// The IMEIs allowed to log in, read by the parent from the operator's file at
// start and again on SIGHUP. A child checks logins against the list as it
// stood when the child was forked.
//
// The file holds one IMEI a line as 16 hexadecimal digits, in either case;
// '#' starts a comment, and blanks around an IMEI and empty lines are
// allowed. A file with any other line (a NUL byte included) is refused
// whole, so a slip in an edit cannot quietly lock trackers out; so is
// anything but a regular file, a file larger than kAllowListBytesMax, and,
// while a list with IMEIs is in force, a file that names none.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest file read: some 240,000 IMEIs with their line ends. A larger
// one is refused whole, so a reload never keeps the parent from accepting
// for longer than reading this much takes.
constexpr size_t kAllowListBytesMax = 4194304;

/* ---- parent */

// Reads the file at path. On success the list read is in force and the result
// is true; otherwise the list in force stays, the reason ("cannot read
// TRACKER_ALLOWED_IMEIS file PATH: why") goes to err, and the result is false.
bool allow_list_load(const char *path, char *err, size_t err_size);
// IMEIs in the list in force.
size_t allow_list_size();
// No list in force any more: every IMEI may log in (tests).
void allow_list_clear();

/* ---- child */

// True when no list is in force or it holds the IMEI, given as the 8 packed
// bytes of a login packet.
bool allow_list_permits(const uint8_t *imei);
