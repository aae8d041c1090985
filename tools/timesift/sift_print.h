// SPDX-License-Identifier: Apache-2.0
// timesift: prints the lines of a time-stamped text file whose stamps fall in
// a range of Unix times. This is the run of the tool: the search for where
// to begin, then the printing scan.
#pragma once

#include <cstdint>

struct sift_file;
struct sift_reader;
struct out_buffer;

// Searches and prints the lines stamped after start and, when end is not 0,
// not after end; linear reads the whole file instead of searching and
// stopping at the first line past end. Returns 0 after a run, 1 after a read
// or write error (reported on stderr).
int time_sift(sift_file &file, uint64_t start, uint64_t end, bool linear, sift_reader &probe, sift_reader &scan,
              out_buffer &out);
