// A time() and wall-clock timers that a test can move without waiting,
// preloaded into tracker_server by the integration tests (LD_PRELOAD).
//
// time() is the one clock that the server's time rules read (idle limit,
// status requests, file ages, log stamps).
//
// The file named by FAKE_CLOCK_OFFSET_FILE is read again at every call:
//   "<n>"   the real time plus n seconds (n may be negative);
//   "=<t>"  the fixed time t, seconds since the Unix epoch: the clock stands
//           still, so a test can put it exactly on a limit;
//   missing, unreadable or empty: the real time.
//
// A connection sleeps until a deadline on that clock, armed as an absolute
// wall-clock timer. Such a timer is armed here relative to the fake clock
// instead, and for at most kLongestSleepNs, so a sleeping connection looks at
// the clock again soon after a test has moved it. Waking early is harmless:
// the server works out its deadline anew at every wake-up.
//
// Everything goes through raw system calls: this library may be loaded ahead
// of a sanitizer runtime, whose wrappers must not be entered from here.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/timerfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kLongestSleepNs = 100000000;  // 100 ms
constexpr int kTrackedFds = 4096;
bool g_wall_clock_timer[kTrackedFds];  // timer descriptors on CLOCK_REALTIME

struct Setting {
    bool fixed = false;  // the clock stands at value
    int64_t value = 0;   // offset in seconds, or the fixed time
};

// Parses "[=][-]digits" with optional blanks and a line end after it.
// Returns false for anything else, which then counts as no setting.
bool parse(const char *text, size_t len, Setting &out)
{
    size_t i = 0;
    if (i < len && text[i] == '=') {
        out.fixed = true;
        i++;
    }
    bool negative = false;
    if (i < len && text[i] == '-') {
        negative = true;
        i++;
    }
    size_t digits = 0;
    int64_t v = 0;
    for (; i < len && text[i] >= '0' && text[i] <= '9'; i++, digits++)
        v = v * 10 + (text[i] - '0');
    for (; i < len; i++)
        if (text[i] != '\n' && text[i] != ' ')
            return false;
    if (digits == 0)
        return false;
    out.value = negative ? -v : v;
    return true;
}

Setting read_setting()
{
    Setting s;
    const char *path = getenv("FAKE_CLOCK_OFFSET_FILE");
    if (path == nullptr || *path == '\0')
        return s;
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[64];
    long n = syscall(SYS_read, fd, buf, sizeof buf);
    syscall(SYS_close, fd);
    Setting parsed;
    if (n > 0 && parse(buf, static_cast<size_t>(n), parsed))
        return parsed;
    return s;
}

struct timespec real_now()
{
    struct timespec ts = {0, 0};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
    return ts;
}

// The fake clock in nanoseconds: the real time shifted, or the fixed time.
int64_t fake_now_ns()
{
    Setting s = read_setting();
    if (s.fixed)
        return s.value * kNsPerSecond;
    struct timespec ts = real_now();
    return (static_cast<int64_t>(ts.tv_sec) + s.value) * kNsPerSecond + ts.tv_nsec;
}

} // namespace

extern "C" time_t time(time_t *out)
{
    Setting s = read_setting();
    time_t now = static_cast<time_t>(s.fixed ? s.value : real_now().tv_sec + s.value);
    if (out != nullptr)
        *out = now;
    return now;
}

extern "C" int timerfd_create(int clockid, int flags)
{
    long fd = syscall(SYS_timerfd_create, clockid, flags);
    if (fd >= 0 && fd < kTrackedFds)
        g_wall_clock_timer[fd] = clockid == CLOCK_REALTIME;
    return static_cast<int>(fd);
}

extern "C" int timerfd_settime(int fd, int flags, const struct itimerspec *value, struct itimerspec *old)
{
    bool absolute_wall_clock = (flags & TFD_TIMER_ABSTIME) != 0 && fd >= 0 && fd < kTrackedFds &&
                               g_wall_clock_timer[fd] && value != nullptr;
    bool disarm = value != nullptr && value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0;
    if (!absolute_wall_clock || disarm)
        return static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, value, old));

    int64_t deadline = static_cast<int64_t>(value->it_value.tv_sec) * kNsPerSecond + value->it_value.tv_nsec;
    int64_t left = deadline - fake_now_ns();
    if (left < 1)
        left = 1;  // due already: fire at once (zero would disarm)
    if (left > kLongestSleepNs)
        left = kLongestSleepNs;
    struct itimerspec relative = *value;
    relative.it_value.tv_sec = static_cast<time_t>(left / kNsPerSecond);
    relative.it_value.tv_nsec = static_cast<long>(left % kNsPerSecond);
    return static_cast<int>(syscall(SYS_timerfd_settime, fd, 0, &relative, old));
}
