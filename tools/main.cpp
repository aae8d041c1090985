// timesift FILE START [END]: prints the lines of FILE stamped after START
// and, when END is given and not 0, not after END.
#include "time_sift.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kUsage[] = "Syntax: timesift [file] [start unix ts] [end unix ts]. minimum 2 arguments. \n";
constexpr int kExitUsage = 255;  // too few arguments, or the file cannot be opened

// Large enough that they live outside the stack.
line_reader probe_reader;
line_reader scan_reader;
out_buffer output;

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fwrite(kUsage, 1, sizeof kUsage - 1, stdout);
        return kExitUsage;
    }
    uint64_t start = read_time_arg("start", argv[2]);
    uint64_t end = argc > 3 ? read_time_arg("end", argv[3]) : 0;

    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kExitUsage;
    sift_file file;
    file.fd = fd;
    file.name = argv[1];
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        file.seekable = true;
        file.size = static_cast<uint64_t>(st.st_size);
    }
    output.fd = STDOUT_FILENO;
    int status = time_sift(file, start, end, probe_reader, scan_reader, output);
    close(fd);
    return status;
}
