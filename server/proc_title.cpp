// SPDX-License-Identifier: Apache-2.0
// The process name shown by ps and top, as other forking daemons set it:
// /proc/<pid>/cmdline reads the memory where the kernel placed the
// program's arguments, so writing there renames the process for every tool
// that lists processes. The name of the executable in /proc/<pid>/comm (what
// pgrep and killall match) stays "tracker_server".
#include "proc_title.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>

extern char **environ;

static char *g_area = nullptr;      // start of the arguments' memory
static char *g_args_end = nullptr;  // just past the last argument's NUL
static size_t g_area_size = 0;      // the arguments and the environment that follows them
static char g_peer[kProcPeerMax];

size_t proc_title_init(int argc, char **argv)
{
    if (argc < 1 || argv == nullptr || argv[0] == nullptr)
        return 0;
    // The strings the kernel placed lie end to end; only a run of them that
    // is still in place may be written over.
    char *end = argv[0];
    for (int i = 0; i < argc && argv[i] == end; i++)
        end = argv[i] + strlen(argv[i]) + 1;
    char *args_end = end;
    size_t env_count = 0;
    for (char **e = environ; e != nullptr && *e != nullptr; e++, env_count++)
        if (*e == end)
            end = *e + strlen(*e) + 1;

    // The environment moves to copies: the names written later would
    // otherwise overwrite its values.
    char **copy = static_cast<char **>(calloc(env_count + 1, sizeof *copy));
    if (copy == nullptr)
        return 0;
    for (size_t i = 0; i < env_count; i++) {
        copy[i] = strdup(environ[i]);
        if (copy[i] == nullptr)
            return 0;  // the copies stay unused: nothing is written over
    }
    environ = copy;
    // The C library names the program in its messages through these.
    if (char *name = strdup(program_invocation_name))
        program_invocation_name = name;
    if (char *name = strdup(program_invocation_short_name))
        program_invocation_short_name = name;

    g_area = argv[0];
    g_args_end = args_end;
    g_area_size = static_cast<size_t>(end - argv[0]);
    return g_area_size;
}

// Writes "tracker_server: [imei ]peer" over the area.
static void show(const char *imei)
{
    if (g_area == nullptr)
        return;
    int n = snprintf(g_area, g_area_size, "%s%s%s%s", kProcTitlePrefix, imei ? imei : "", imei ? " " : "", g_peer);
    if (n < 0)
        return;
    size_t used = static_cast<size_t>(n) < g_area_size ? static_cast<size_t>(n) : g_area_size - 1;
    // Where the name ends before the last byte of the arguments, that byte
    // is made non-NUL: the kernel then takes the area as a name ending at
    // its first NUL, instead of showing the old arguments' tail after it.
    // Nothing beyond the name is written, so the child touches one or two
    // pages at most.
    char *name_end = g_area + used;
    if (name_end < g_args_end - 1)
        g_args_end[-1] = ' ';
}

void proc_title_peer(const char *peer)
{
    snprintf(g_peer, sizeof g_peer, "%s", peer);
    show(nullptr);
}

void proc_title_login(const char *imei) { show(imei); }

void proc_title_address(const unsigned char bytes[16], char *out)
{
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const bool v4 = memcmp(bytes, mapped, sizeof mapped) == 0;
    if (inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? bytes + 12 : bytes, out, kProcPeerMax) == nullptr)
        out[0] = '\0';
}
