// SPDX-License-Identifier: Apache-2.0
// Device file names built from an IMEI and told apart again.
#include "device_names.h"

#include <cstring>

namespace {

// Indexed by the value of device_file_kind, so the order must match that enum; device_file_of
// casts the index back to a kind.
constexpr const char *kSuffix[kDeviceFileKinds] = {
    ".gps.txt", ".log.txt", ".event.txt", ".command-output.txt", ".status.txt", ".command.txt", ".command.offset",
    ".presence"};

bool imei_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

const char *device_file_suffix(device_file_kind kind)
{
    return kSuffix[static_cast<int>(kind)];
}

size_t device_file_path(char *out, size_t size, const char *imei, device_file_kind kind)
{
    size_t imei_len = strlen(imei);
    const char *suffix = device_file_suffix(kind);
    size_t suffix_len = strlen(suffix);
    // The 2 counts "./" and the NUL is left out, hence the refusal at len == size: 16 digits with
    // ".gps.txt" give 26 and need 27 bytes.
    size_t len = 2 + imei_len + suffix_len;
    if (size == 0)
        return 0;
    if (len >= size) {
        out[0] = '\0';
        return 0;
    }
    out[0] = '.';
    out[1] = '/';
    memcpy(out + 2, imei, imei_len);
    memcpy(out + 2 + imei_len, suffix, suffix_len + 1);
    return len;
}

bool device_file_of(const char *name, char *imei, device_file_kind &kind)
{
    // A shorter name fails at its NUL, which is no digit, so nothing past its end is read.
    for (size_t i = 0; i < kImeiDigits; i++)
        if (!imei_digit(name[i]))
            return false;
    const char *suffix = name + kImeiDigits;
    for (int k = 0; k < kDeviceFileKinds; k++) {
        // The whole rest must match; on false, imei and kind stay untouched.
        if (strcmp(suffix, kSuffix[k]) == 0) {
            kind = static_cast<device_file_kind>(k);
            memcpy(imei, name, kImeiDigits);
            imei[kImeiDigits] = '\0';
            return true;
        }
    }
    return false;
}
