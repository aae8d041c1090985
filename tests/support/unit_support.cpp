// SPDX-License-Identifier: Apache-2.0
// Fixtures for unit tests of the server's code: a temporary working directory
// per test, a steered clock, and a Connection fed and drained in memory.
#include "unit_support.h"

#include "ZR12_protocol.h"
#include "util.h"

#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace unit {

// Lets a test drive the server's connection code in one thread, without a network or real time.
// Bytes copied into the connection's input buffer are worked off by repeated calls of process, and
// the replies are lifted from its output buffer. The two readings below feed the clock sources and
// are shared by every fixture. Clock sources, working directory and descriptor 2 belong to the
// whole process, so each teardown or destructor puts them back.
static int64_t g_now = kTestNow;
static int64_t g_mono = kTestMono;

static int64_t steered() { return g_now; }
static int64_t steered_mono() { return g_mono; }

void set_clock(int64_t t)
{
    // The difference must be taken before g_now changes: from kTestNow to kTestNow + 5 the
    // monotonic reading goes from 1000 to 1005.
    g_mono += t - g_now;
    g_now = t;
    clock_set_source(steered);
    clock_set_mono_source(steered_mono);
}

void step_wall_clock(int64_t t)
{
    g_now = t;
    clock_set_source(steered);
    clock_set_mono_source(steered_mono);
}

int64_t test_clock() { return g_now; }
int64_t test_mono() { return g_mono; }

void set_age(const std::string &path, int64_t age) { tracker::set_mtime(path, g_now - age); }

void TempDirTest::SetUp()
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old_cwd_ = cwd;
    std::string templ = (std::filesystem::temp_directory_path() / "tracker-unit-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // With both readings reset first, set_clock adds a difference of zero, so time left by an
    // earlier test cannot shift the monotonic clock.
    g_now = kTestNow;
    g_mono = kTestMono;
    set_clock(kTestNow);
}

void TempDirTest::TearDown()
{
    clock_set_source(nullptr);
    clock_set_mono_source(nullptr);
    if (!old_cwd_.empty() && chdir(old_cwd_.c_str()) != 0)
        ADD_FAILURE() << "cannot return to " << old_cwd_;
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

void ConnectionTest::SetUp()
{
    TempDirTest::SetUp();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    peer_ = sv[1];
    conn_ = std::make_unique<Connection>();
    new_connection(*conn_, sv[0], test_clock());
}

void ConnectionTest::TearDown()
{
    if (conn_) {
        // The base teardown runs last, so the connection still closes under the test's clocks and
        // directory.
        close_connection(*conn_);
        close(conn_->fd);
    }
    if (peer_ >= 0)
        close(peer_);
    TempDirTest::TearDown();
}

void ConnectionTest::feed(const tracker::Bytes &bytes)
{
    // Input may fill the buffer exactly; one byte more fails the test and copies nothing.
    ASSERT_LE(conn_->in_len + bytes.size(), kBufSize);
    memcpy(conn_->in_buf + conn_->in_len, bytes.data(), bytes.size());
    conn_->in_len += bytes.size();
}

void ConnectionTest::step()
{
    conn_->mono_now = test_mono();
    process(*conn_, test_clock());
}

int ConnectionTest::run()
{
    int calls = 0;
    // The cap ends a test whose connection never runs out of work; run then returns 100000.
    while (process_has_work(*conn_) && calls < 100000) {
        step();
        calls++;
    }
    return calls;
}

tracker::Bytes ConnectionTest::take_output()
{
    // Built from pointer and length, so zero bytes in a packet survive.
    tracker::Bytes out(reinterpret_cast<const char *>(conn_->out_buf), conn_->out_len);
    conn_->out_len = 0;
    return out;
}

void ConnectionTest::name_files()
{
    snprintf(conn_->imei, sizeof conn_->imei, "%s", kImei);
    snprintf(conn_->gps_path, kPathSize, "./%s.gps.txt", kImei);
    snprintf(conn_->log_path, kPathSize, "./%s.log.txt", kImei);
    snprintf(conn_->event_path, kPathSize, "./%s.event.txt", kImei);
    snprintf(conn_->command_output_path, kPathSize, "./%s.command-output.txt", kImei);
    snprintf(conn_->status_path, kPathSize, "./%s.status.txt", kImei);
    snprintf(conn_->command_path, kPathSize, "./%s.command.txt", kImei);
}

void ConnectionTest::login()
{
    feed(tracker::login_packet(kImei, 1));
    run();
    take_output();
}

StderrCapture::StderrCapture()
{
    // Text buffered earlier must reach the old standard error, not the capture.
    fflush(stderr);
    saved_ = dup(2);
    file_ = tmpfile();
    dup2(fileno(file_), 2);
}

StderrCapture::~StderrCapture()
{
    // Without a call to text, descriptor 2 would stay redirected after the capture is gone.
    if (file_ != nullptr)
        text();
}

std::string StderrCapture::text()
{
    if (file_ == nullptr)
        return {};
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    std::string out;
    // Descriptor 2 shared this file's offset, which now stands behind the last write.
    rewind(file_);
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, file_)) > 0)
        out.append(buf, n);
    fclose(file_);
    file_ = nullptr;
    return out;
}

} // namespace unit
