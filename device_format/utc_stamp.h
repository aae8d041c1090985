// SPDX-License-Identifier: Apache-2.0
// The UTC stamp of the device files, 2024-05-06T07:08:09Z: written from a
// Unix time, read back into one, and the calendar arithmetic beneath both.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of a stamp of a four-digit year, 2024-05-06T07:08:09Z.
constexpr size_t kStampLength = 20;

// A time of day on a date of the proleptic Gregorian calendar.
struct utc_fields {
    int64_t year = 1970;
    int month = 1, day = 1;  // 1 to 12, 1 to 31
    int hour = 0, minute = 0, second = 0;
};

bool leap_year(int64_t year);
// Days of the month (1 to 12) in the given year.
int days_in_month(int64_t year, int month);
// Days from 1970-01-01 to the date (negative before it).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);

// The fields of Unix time t. Returns false, as the C library's gmtime does,
// when the year does not fit its calendar (an int counted from 1900).
bool utc_from_time(int64_t t, utc_fields &f);

// Writes "%d-%02d-%02dT%02d:%02d:%02dZ" of f into out[0, size), NUL-terminated
// when there is room. Returns the stamp's length (kStampLength for a
// four-digit year), as snprintf counts it.
size_t write_stamp(const utc_fields &f, char *out, size_t size);

// Reads a whole stamp s[0, len) as UTC: a year of four or five digits ("20"
// and the tracker's year byte, or a year before 2000 written by hand), the
// other fields of one to three digits, and the closing Z. A second of 60 is
// a leap second as a GPS receiver reports it, read as the first second of the
// next minute. Returns false when the text is no such stamp or names no real
// date and time of day (month 13, 30 February, hour 24).
bool stamp_time(const char *s, size_t len, int64_t &out);
