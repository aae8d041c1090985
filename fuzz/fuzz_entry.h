// SPDX-License-Identifier: Apache-2.0
// Entry points of the fuzz targets. Each takes one input as libFuzzer hands
// it over and returns 0; a wrong result is a failure: the check's message goes
// to standard error and the process aborts, so libFuzzer keeps the input and
// a corpus test fails. The same functions run under libFuzzer (fuzz_main.cpp)
// and, on the files of fuzz/corpus/, in the plain test build.
#pragma once

#include <cstddef>
#include <cstdint>

// The protocol step of one connection fed the input in chunks.
int fuzz_protocol_step(const uint8_t *data, size_t size);
// The command file of a logged-in connection.
int fuzz_command_file(const uint8_t *data, size_t size);
// timesift's search and scan over a file or a pipe.
int fuzz_timesift(const uint8_t *data, size_t size);
// The PROXY header parser.
int fuzz_proxy_header(const uint8_t *data, size_t size);
// The export's reading of location and event lines.
int fuzz_export_line(const uint8_t *data, size_t size);

// Names the input in the message of a failed check (a corpus file's name).
void fuzz_set_input_name(const char *name);
