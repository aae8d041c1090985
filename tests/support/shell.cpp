// SPDX-License-Identifier: Apache-2.0
// A shell command's exit status and its output, both streams together.
#include "shell.h"

#include <cstdio>
#include <sys/wait.h>

namespace tracker {

int shell(const std::string &command, std::string &out)
{
    out.clear();
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace tracker
