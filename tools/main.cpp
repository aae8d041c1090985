// timesift [-l|--linear] FILE START [END]: prints the lines of FILE stamped
// after START and, when END is given and not 0, not after END.
#include "out_buffer.h"
#include "sift_scan.h"
#include "time_sift.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kUsage[] = "Syntax: timesift [file] [start unix ts] [end unix ts]. minimum 2 arguments. \n";
constexpr int kExitUsage = 255;  // too few arguments, or the file cannot be opened
constexpr int kExitRefused = 2;  // a start or end that cannot be meant

// Large enough that they live outside the stack.
line_reader probe_reader;
line_reader scan_reader;
out_buffer output;

}  // namespace

int main(int argc, char **argv)
{
    // Options stand before the file; a file whose name begins with a dash
    // is given as ./-name.
    bool linear = false;
    int first = 1;
    for (; first < argc; first++) {
        if (strcmp(argv[first], "-l") == 0 || strcmp(argv[first], "--linear") == 0)
            linear = true;
        else
            break;
    }
    char **args = argv + first;
    int count = argc - first;  // file, start and end
    if (count < 2) {
        fwrite(kUsage, 1, sizeof kUsage - 1, stdout);
        return kExitUsage;
    }
    uint64_t start = 0, end = 0;
    if (!read_time_arg("timesift", "start", args[1], start) ||
        (count > 2 && !read_time_arg("timesift", "end", args[2], end)))
        return kExitRefused;

    // "-" is standard input: a rotated, compressed file is read through zcat.
    bool from_stdin = strcmp(args[0], "-") == 0;
    int fd = from_stdin ? STDIN_FILENO : open(args[0], O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return kExitUsage;
    sift_file file;
    file.fd = fd;
    file.name = args[0];
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        file.seekable = true;
        file.size = static_cast<uint64_t>(st.st_size);
    }
    output.fd = STDOUT_FILENO;
    int status = time_sift(file, start, end, linear, probe_reader, scan_reader, output);
    if (!from_stdin)
        close(fd);
    return status;
}
