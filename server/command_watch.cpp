// The parent's watch over the command files of logged-in devices, and the
// child's side of it: registration and the signal that a file changed.
#include "command_watch.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

// Descriptors of the watch are kept above this number, so that the
// listening socket stays descriptor 3 and every accepted socket descriptor 4.
constexpr int kHighFd = 64;
constexpr size_t kMaxRegistered = 65536;
constexpr const char *kCommandSuffix = ".command.txt";
// A close after writing matters too: a child that found the file still open
// by its writer tries again when the writer is done.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE;
constexpr uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO;

// One registration: sent whole through the pipe (well below PIPE_BUF, so
// the writes of many children never mix).
struct Registration {
    pid_t pid;
    char imei[17];
};

struct Registered {
    pid_t pid;
    int wd;  // watch on the command file, -1 while it does not exist
    char imei[17];
};

static int g_inotify = -1;
static int g_dir_wd = -1;
static int g_reg_read = -1;
static int g_reg_write = -1;
static Registered g_registered[kMaxRegistered];
static size_t g_registered_count = 0;

static volatile sig_atomic_t g_signalled = 0;

static int move_high(int fd)
{
    if (fd < 0)
        return -1;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, kHighFd);
    close(fd);
    return high;
}

/* ---- parent */

bool command_watch_init()
{
    g_inotify = move_high(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (g_inotify < 0)
        return false;
    g_dir_wd = inotify_add_watch(g_inotify, ".", kDirEvents);
    int p[2];
    if (g_dir_wd < 0 || pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
        close(g_inotify);
        g_inotify = -1;
        return false;
    }
    g_reg_read = move_high(p[0]);
    g_reg_write = move_high(p[1]);
    if (g_reg_read < 0 || g_reg_write < 0) {
        close(g_inotify);
        g_inotify = -1;
        return false;
    }
    return true;
}

int command_watch_event_fd() { return g_inotify; }
int command_watch_registration_fd() { return g_reg_read; }

static int watch_command_file(const char *imei)
{
    char path[64];
    snprintf(path, sizeof path, "./%s%s", imei, kCommandSuffix);
    return inotify_add_watch(g_inotify, path, kFileEvents);
}

static Registered *find_pid(pid_t pid)
{
    for (size_t i = 0; i < g_registered_count; i++)
        if (g_registered[i].pid == pid)
            return &g_registered[i];
    return nullptr;
}

static bool wd_in_use(int wd)
{
    for (size_t i = 0; i < g_registered_count; i++)
        if (g_registered[i].wd == wd)
            return true;
    return false;
}

static void release_watch(int wd)
{
    if (wd >= 0 && !wd_in_use(wd))
        inotify_rm_watch(g_inotify, wd);
}

void command_watch_read_registrations()
{
    if (g_reg_read < 0)
        return;
    Registration r;
    while (read(g_reg_read, &r, sizeof r) == static_cast<ssize_t>(sizeof r)) {
        r.imei[sizeof r.imei - 1] = '\0';
        Registered *e = find_pid(r.pid);
        if (e == nullptr) {
            if (g_registered_count == kMaxRegistered)
                continue;  // that child looks at its file by itself
            e = &g_registered[g_registered_count++];
            e->pid = r.pid;
            e->wd = -1;
        }
        int old = e->wd;
        memcpy(e->imei, r.imei, sizeof e->imei);
        e->wd = watch_command_file(e->imei);
        release_watch(old);
    }
}

static void signal_where(bool (*match)(const Registered &, const void *), const void *arg)
{
    for (size_t i = 0; i < g_registered_count; i++)
        if (match(g_registered[i], arg))
            kill(g_registered[i].pid, kCommandSignal);
}

static bool has_wd(const Registered &e, const void *arg) { return e.wd == *static_cast<const int *>(arg); }
static bool has_imei(const Registered &e, const void *arg)
{
    return strcmp(e.imei, static_cast<const char *>(arg)) == 0;
}

// A command file appeared under its name: watch it and tell its children.
static void command_file_appeared(const char *name)
{
    size_t len = strlen(name), suffix = strlen(kCommandSuffix);
    if (len <= suffix || strcmp(name + len - suffix, kCommandSuffix) != 0 || len - suffix >= sizeof(Registered::imei))
        return;
    char imei[sizeof(Registered::imei)];
    memcpy(imei, name, len - suffix);
    imei[len - suffix] = '\0';
    int wd = -1;
    for (size_t i = 0; i < g_registered_count; i++) {
        Registered &e = g_registered[i];
        if (strcmp(e.imei, imei) != 0)
            continue;
        if (wd < 0)
            wd = watch_command_file(imei);
        int old = e.wd;
        e.wd = wd;
        if (old != wd)
            release_watch(old);
    }
    if (wd >= 0)
        signal_where(has_imei, imei);
}

void command_watch_read_events()
{
    if (g_inotify < 0)
        return;
    alignas(struct inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(g_inotify, buf, sizeof buf);
        if (n <= 0)
            return;
        for (ssize_t off = 0; off < n;) {
            auto *ev = reinterpret_cast<const struct inotify_event *>(buf + off);
            off += static_cast<ssize_t>(sizeof *ev + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                // Events were lost: every registered child looks again.
                for (size_t i = 0; i < g_registered_count; i++)
                    kill(g_registered[i].pid, kCommandSignal);
            } else if (ev->wd == g_dir_wd) {
                if (ev->len > 0)
                    command_file_appeared(ev->name);
            } else if (ev->mask & IN_IGNORED) {
                for (size_t i = 0; i < g_registered_count; i++)
                    if (g_registered[i].wd == ev->wd)
                        g_registered[i].wd = -1;
            } else {
                int wd = ev->wd;
                signal_where(has_wd, &wd);
            }
        }
    }
}

void command_watch_child_ended(pid_t pid)
{
    Registered *e = find_pid(pid);
    if (e == nullptr)
        return;
    int wd = e->wd;
    *e = g_registered[--g_registered_count];
    release_watch(wd);
}

/* ---- child */

void command_watch_after_fork()
{
    if (g_inotify >= 0)
        close(g_inotify);
    if (g_reg_read >= 0)
        close(g_reg_read);
    g_inotify = g_reg_read = -1;
    g_registered_count = 0;
}

bool command_watch_register(const char *imei)
{
    if (g_reg_write < 0)
        return false;
    Registration r{};
    r.pid = getpid();
    snprintf(r.imei, sizeof r.imei, "%s", imei);
    return write(g_reg_write, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

static void on_command_signal(int) { g_signalled = 1; }

void command_watch_child_signals(sigset_t &wait_mask)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_command_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(kCommandSignal, &sa, nullptr);

    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, kCommandSignal);
    sigprocmask(SIG_BLOCK, &block, &wait_mask);
    sigdelset(&wait_mask, kCommandSignal);
}

bool command_watch_take_signal()
{
    if (!g_signalled)
        return false;
    g_signalled = 0;
    return true;
}
