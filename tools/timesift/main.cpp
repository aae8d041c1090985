// SPDX-License-Identifier: Apache-2.0
// timesift [-l|--linear] FILE START [END]: prints the lines of FILE stamped
// after START and, when END is given and not 0, not after END. --help and
// --version answer and exit.
#include "sift_output.h"
#include "sift_print.h"
#include "sift_reader.h"
#include "sift_stamp.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kUsage[] = "Syntax: timesift [file] [start unix ts] [end unix ts]. minimum 2 arguments. \n";
constexpr int kExitUsage = 255;  // too few arguments, or the file cannot be opened
constexpr int kExitRefused = 2;  // a start or end that cannot be meant, or an unknown option
constexpr char kUsageLine[] = "usage: timesift [-l|--linear] FILE START [END]\n";
constexpr char kHelp[] =
    "Prints the lines of FILE stamped after START and up to END (a missing or\n"
    "zero END: no end). START and END are Unix times; stamps are read as local\n"
    "time, so run it with TZ=UTC to search in Unix times.\n"
    "\n"
    "  -l, --linear   read the whole file instead of searching: for files whose\n"
    "                 stamps are not in order\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the program's name and version and exit\n"
    "\n"
    "Options stand before FILE; a file whose name begins with a dash is given\n"
    "as ./-name. Exit status: 0 after a run, 1 on a read or write error, 2 for\n"
    "a refused START or END or an unknown option, 255 for fewer than two\n"
    "arguments or a file that cannot be opened.\n";

// Large enough that they live outside the stack.
sift_reader probe_reader;
sift_reader scan_reader;
out_buffer output;

}  // namespace

int main(int argc, char **argv)
{
    // Options stand before the file; a file whose name begins with a dash
    // is given as ./-name.
    bool linear = false;
    int first = 1;
    for (; first < argc; first++) {
        const char *arg = argv[first];
        if (strcmp(arg, "-l") == 0 || strcmp(arg, "--linear") == 0) {
            linear = true;
        } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            fputs(kUsageLine, stdout);
            fputs(kHelp, stdout);
            return 0;
        } else if (strcmp(arg, "--version") == 0) {
            printf("timesift %s\n", GATEWAY_VERSION);
            return 0;
        } else if (arg[0] == '-' && arg[1] != '\0') {
            fprintf(stderr, "timesift: unknown option %s\n", arg);
            fputs(kUsageLine, stderr);
            return kExitRefused;
        } else {
            break;
        }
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
