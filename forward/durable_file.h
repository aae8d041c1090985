// SPDX-License-Identifier: Apache-2.0
// The forwarder's own files (its state and its command journal) written so
// that a crash leaves either the old text or the new, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// Writes all n bytes, going on after a signal; 0 or the errno.
int write_all(int fd, const char *p, size_t n);

// Replaces the file at path whole: makes temp_path afresh (never through what
// lies at that name: anyone who may write the folder could have put a
// symlink there), writes and syncs it, renames it over path and syncs the
// folder. Returns 0 or the errno of the step that failed; *renamed tells
// whether path already holds the new text (a failed folder sync comes after
// the rename).
int replace_file(const std::string &path, const std::string &temp_path, const std::string &text, mode_t mode,
                 bool *renamed = nullptr);

// Reads the decimal digits at p into out and moves p past them. False, with
// p where it was, when there is no digit or the number does not fit.
bool read_decimal(const char *&p, uint64_t &out);
