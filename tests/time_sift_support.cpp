// SPDX-License-Identifier: Apache-2.0
// Helpers for the tests of timesift and tracker_export: scratch directories,
// files, and runs of a built program with its output captured.
#include "time_sift_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

// Makes a private temporary directory for a test and runs a program with its output caught there.
// run_program forks; the child sends stdout and stderr to files in the directory and executes the
// program, while the parent feeds the input, waits, and reads the files back. As the output goes
// to files, a program that writes much cannot block while its input is still being fed. Each run
// in a directory overwrites the captures of the run before.
scratch_dir::scratch_dir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "time_sift_test.XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    path_ = name.data();
}

scratch_dir::~scratch_dir()
{
    // With an error_code a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string scratch_dir::write(const std::string &name, const std::string &data) const
{
    std::string p = file(name);
    // The unnamed stream closes at the end of the statement, so the data is in the file before the
    // path is returned.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    return p;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void append_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

run_result run_program(const char *program, const scratch_dir &dir, const std::vector<std::string> &args,
                       const std::string &tz, const std::string *stdin_data)
{
    std::string out_path = dir.file("stdout");
    std::string err_path = dir.file("stderr");
    int in_pipe[2] = {-1, -1};
    if (stdin_data && pipe(in_pipe) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and stdio buffers inherited from the test process. A
        // failed execv gives 127 too.
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        if (stdin_data) {
            dup2(in_pipe[0], 0);
            close(in_pipe[0]);
            // If the child kept this write end, the program would never see the end of its input.
            close(in_pipe[1]);
        }
        setenv("TZ", tz.c_str(), 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (stdin_data) {
        close(in_pipe[0]);
        // The program may stop reading early; a closed pipe is no failure here.
        signal(SIGPIPE, SIG_IGN);
        const char *p = stdin_data->data();
        size_t left = stdin_data->size();
        while (left > 0) {
            ssize_t n = ::write(in_pipe[1], p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        // This must come before waitpid: a program reading to the end of input would otherwise
        // never finish.
        close(in_pipe[1]);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    run_result r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}
