// SPDX-License-Identifier: Apache-2.0
// A wall clock and a monotonic clock that a test can move without waiting,
// with timers that follow them, preloaded into tracker_server by the
// integration tests (LD_PRELOAD).
//
// time() and clock_gettime() of CLOCK_REALTIME read the fake wall clock (log
// stamps, file ages, the listed time of the last status request);
// clock_gettime() of CLOCK_MONOTONIC reads the fake monotonic clock (idle
// limit, status interval, login deadline). Other clocks are the system's.
//
// The file named by FAKE_CLOCK_OFFSET_FILE is read again at every call. It
// holds the wall clock's setting and, after a blank, the monotonic clock's;
// when the second is missing the monotonic clock takes the first. A setting:
//   "<n>"   the real clock plus n seconds (n may be negative);
//   "=<t>"  the fixed reading t seconds: the clock stands still, so a test
//           can put it exactly on a limit.
// Missing, unreadable or empty: both clocks are real.
//
// So a test lets time pass by moving both clocks, and steps the wall clock
// alone as an administrator or a time daemon would set it.
//
// A connection sleeps until a deadline, armed as an absolute timer. Such a
// timer on either clock is armed here relative to that fake clock instead,
// and for at most kLongestSleepNs, so a sleeping connection looks at the
// clock again soon after a test has moved it. Waking early is harmless: the
// server works out its deadline anew at every wake-up.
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

enum TimerClock : unsigned char { other_clock, wall_clock, mono_clock };
TimerClock g_timer_clock[kTrackedFds];  // the clock of each timer descriptor

struct Setting {
    bool fixed = false;  // the clock stands at value
    int64_t value = 0;   // offset in seconds, or the fixed reading
};

struct Settings {
    Setting wall;
    Setting mono;
};

// Parses "[=][-]digits" from text at i, leaving i after it. Returns false
// when no digits stand there.
bool parse_one(const char *text, size_t len, size_t &i, Setting &out)
{
    out = Setting{};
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
    out.value = negative ? -v : v;
    return digits > 0;
}

// Parses "<wall>[ <mono>]" with optional blanks and a line end after it.
// Returns false for anything else, which then counts as no setting.
bool parse(const char *text, size_t len, Settings &out)
{
    size_t i = 0;
    if (!parse_one(text, len, i, out.wall))
        return false;
    out.mono = out.wall;
    while (i < len && text[i] == ' ')
        i++;
    if (i < len && text[i] != '\n' && !parse_one(text, len, i, out.mono))
        return false;
    for (; i < len; i++)
        if (text[i] != '\n' && text[i] != ' ')
            return false;
    return true;
}

Settings read_settings()
{
    Settings s;
    const char *path = getenv("FAKE_CLOCK_OFFSET_FILE");
    if (path == nullptr || *path == '\0')
        return s;
    long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[96];
    long n = syscall(SYS_read, fd, buf, sizeof buf);
    syscall(SYS_close, fd);
    Settings parsed;
    if (n > 0 && parse(buf, static_cast<size_t>(n), parsed))
        return parsed;
    return s;
}

int64_t real_now_ns(clockid_t clock)
{
    struct timespec ts = {0, 0};
    syscall(SYS_clock_gettime, clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// A fake clock in nanoseconds: the real one shifted, or the fixed reading.
int64_t fake_now_ns(clockid_t clock)
{
    Settings all = read_settings();
    const Setting &s = clock == CLOCK_MONOTONIC ? all.mono : all.wall;
    if (s.fixed)
        return s.value * kNsPerSecond;
    return real_now_ns(clock) + s.value * kNsPerSecond;
}

bool is_faked(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC; }

} // namespace

extern "C" time_t time(time_t *out)
{
    time_t now = static_cast<time_t>(fake_now_ns(CLOCK_REALTIME) / kNsPerSecond);
    if (out != nullptr)
        *out = now;
    return now;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec *ts)
{
    if (!is_faked(clock))
        return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
    int64_t ns = fake_now_ns(clock);
    ts->tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts->tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return 0;
}

extern "C" int timerfd_create(int clockid, int flags)
{
    long fd = syscall(SYS_timerfd_create, clockid, flags);
    if (fd >= 0 && fd < kTrackedFds)
        g_timer_clock[fd] = clockid == CLOCK_REALTIME ? wall_clock : clockid == CLOCK_MONOTONIC ? mono_clock : other_clock;
    return static_cast<int>(fd);
}

extern "C" int timerfd_settime(int fd, int flags, const struct itimerspec *value, struct itimerspec *old)
{
    TimerClock clock = fd >= 0 && fd < kTrackedFds ? g_timer_clock[fd] : other_clock;
    bool absolute_faked = (flags & TFD_TIMER_ABSTIME) != 0 && clock != other_clock && value != nullptr;
    bool disarm = value != nullptr && value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0;
    if (!absolute_faked || disarm)
        return static_cast<int>(syscall(SYS_timerfd_settime, fd, flags, value, old));

    int64_t deadline = static_cast<int64_t>(value->it_value.tv_sec) * kNsPerSecond + value->it_value.tv_nsec;
    int64_t left = deadline - fake_now_ns(clock == mono_clock ? CLOCK_MONOTONIC : CLOCK_REALTIME);
    if (left < 1)
        left = 1;  // due already: fire at once (zero would disarm)
    if (left > kLongestSleepNs)
        left = kLongestSleepNs;
    struct itimerspec relative = *value;
    relative.it_value.tv_sec = static_cast<time_t>(left / kNsPerSecond);
    relative.it_value.tv_nsec = static_cast<long>(left % kNsPerSecond);
    return static_cast<int>(syscall(SYS_timerfd_settime, fd, 0, &relative, old));
}
