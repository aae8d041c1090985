// SPDX-License-Identifier: Apache-2.0
// File helpers shared by the tests and the benchmarks: whole files read and
// written, existence and modification times.
#pragma once

#include <cstdint>
#include <string>

namespace tracker {

// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
// Replaces the file's content; false when it could not be written whole.
bool write_file(const std::string &path, const std::string &content);
bool file_exists(const std::string &path);
// Sets the file's access and modification times to t, seconds since the epoch.
bool set_mtime(const std::string &path, int64_t t);

} // namespace tracker
