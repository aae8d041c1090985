// SPDX-License-Identifier: Apache-2.0
// File helpers shared by the tests and the benchmarks.
#include "files.h"

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace tracker {

// Reads and writes whole files through binary streams and asks the system for existence and times;
// failures show as an empty string or false, not as exceptions.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool write_file(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes what is still buffered, so a failed last write also shows in the state
    // returned.
    out.close();
    return static_cast<bool>(out);
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool set_mtime(const std::string &path, int64_t t)
{
    struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

} // namespace tracker
