// SPDX-License-Identifier: Apache-2.0
// The names of a device's files in the server's working directory: the
// IMEI's 16 upper-case hexadecimal digits, then a suffix telling the kind.
#pragma once

#include <cstddef>

// Hexadecimal digits of an IMEI as it stands in a file name.
constexpr size_t kImeiDigits = 16;
// An IMEI's text with its terminating NUL.
constexpr size_t kImeiText = kImeiDigits + 1;

enum class device_file_kind {
    location,        // <IMEI>.gps.txt
    log,             // <IMEI>.log.txt, the diagnostic log
    event,           // <IMEI>.event.txt
    command_output,  // <IMEI>.command-output.txt
    status,          // <IMEI>.status.txt
    command,         // <IMEI>.command.txt, written by operators
    command_offset,  // <IMEI>.command.offset, how far the command file was read
    presence,        // <IMEI>.presence, while a connection is logged in
};
constexpr int kDeviceFileKinds = 8;

// ".gps.txt" and so on.
const char *device_file_suffix(device_file_kind kind);

// Writes "./<IMEI><suffix>" into out[0, size), NUL-terminated. Returns the
// length of the path, or 0 when it does not fit (out then holds "").
size_t device_file_path(char *out, size_t size, const char *imei, device_file_kind kind);

// True when name is "<IMEI><suffix>" of one of the kinds; then imei (kImeiText
// bytes) and kind are filled. Names with lower-case digits, another length of
// IMEI or anything after the suffix are no device's.
bool device_file_of(const char *name, char *imei, device_file_kind &kind);
