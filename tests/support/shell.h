// SPDX-License-Identifier: Apache-2.0
// A shell command run for a test, as a checker such as xmllint, gzip or
// logrotate is called.
#pragma once

#include <string>

namespace tracker {

// Runs command with sh -c; returns its exit status (-1 when it did not exit)
// and, in out, what it wrote to both streams.
int shell(const std::string &command, std::string &out);

} // namespace tracker
