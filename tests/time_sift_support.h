// SPDX-License-Identifier: Apache-2.0
// Helpers for the tests of timesift and tracker_export: a temporary directory
// per test, and runs of a built program with its output captured.
#pragma once

#include <string>
#include <vector>

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class scratch_dir {
public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir &) = delete;
    scratch_dir &operator=(const scratch_dir &) = delete;

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes data to name and returns its path.
    std::string write(const std::string &name, const std::string &data) const;

private:
    std::string path_;
};

struct run_result {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs program with args in the time zone tz. With stdin_data, standard
// input is a pipe that is fed those bytes and then closed.
run_result run_program(const char *program, const scratch_dir &dir, const std::vector<std::string> &args,
                       const std::string &tz = "UTC", const std::string *stdin_data = nullptr);

#ifdef TIMESIFT_PATH
// run_program for the built timesift.
inline run_result run_timesift(const scratch_dir &dir, const std::vector<std::string> &args,
                               const std::string &tz = "UTC", const std::string *stdin_data = nullptr)
{
    return run_program(TIMESIFT_PATH, dir, args, tz, stdin_data);
}
#endif

std::string read_file(const std::string &path);
void append_file(const std::string &path, const std::string &data);
