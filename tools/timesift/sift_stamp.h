// SPDX-License-Identifier: Apache-2.0
// timesift's reading of times: the stamps at the front of the lines, by the
// pattern "%d-%d-%dT%d:%d:%dZ", and the range given on the command line.
#pragma once

#include <cstddef>
#include <cstdint>

// Number of fields in a stamp: year, month, day, hour, minute, second.
constexpr int kStampFields = 6;

// Reads year, month, day, hour, minute and second from the front of
// text[0, len) with the pattern "%d-%d-%dT%d:%d:%dZ" (each number may be
// preceded by white space and a sign; the closing Z is optional). Returns
// true when all six were read.
bool scan_stamp(const char *text, size_t len, int (&f)[kStampFields]);

// The Unix time of the six fields read as UTC, whatever TZ says; fields out
// of range are normalised as mktime does.
int64_t to_time(const int (&f)[kStampFields]);

// scan_stamp and to_time: the time of the stamp at the front of text[0, len),
// or 0 when fewer than six numbers were read.
int64_t parse_date(const char *text, size_t len);
// The same for a zero-terminated text.
int64_t parse_date(const char *text);

// Converts a start or end argument into value: an unsigned number with
// automatic base, or a stamp of the files' form. Text that is neither counts
// as what strtoull makes of it (0 when it holds no number) and is reported on
// stderr. A negative number, or one beyond 64 bits, is refused with a message
// on stderr: returns false then, true otherwise. program begins the messages.
bool read_time_arg(const char *program, const char *what, const char *arg, uint64_t &value);
