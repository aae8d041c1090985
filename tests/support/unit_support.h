// SPDX-License-Identifier: Apache-2.0
// Fixtures for unit tests of the server's code: a temporary working directory
// per test, a steered clock, and a Connection fed and drained in memory.
#pragma once

#include "connection.h"
#include "files.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace unit {

constexpr int64_t kTestNow = 1614834367;  // 2021-03-04T05:06:07Z
constexpr const char *kTestStamp = "2021-03-04T05:06:07Z,";
constexpr const char *kImei = "0123456789ABCDEF";

constexpr int64_t kTestMono = 1000;  // the monotonic clock's reading at kTestNow

// The clocks every server rule reads, set by the test. set_clock lets time
// pass (or go back) to the wall-clock reading t: the monotonic clock moves by
// as much. step_wall_clock sets the wall clock alone, as an administrator
// would; the monotonic clock stays.
void set_clock(int64_t t);
void step_wall_clock(int64_t t);
int64_t test_clock();
int64_t test_mono();

using tracker::file_exists;
using tracker::read_file;
using tracker::write_file;
// Sets a file's modification time to the test clock minus age seconds.
void set_age(const std::string &path, int64_t age);

// Each test runs in a fresh temporary directory, with the clock at kTestNow.
class TempDirTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

  private:
    std::string old_cwd_;
    std::string dir_;
};

// A Connection whose input is fed and whose output is taken by the test; its
// socket is one end of a socketpair that nothing reads.
class ConnectionTest : public TempDirTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    Connection &conn() { return *conn_; }
    // Appends bytes to the input buffer as a read would.
    void feed(const tracker::Bytes &bytes);
    // One protocol step at the test clocks' time, as a pass of the loop makes it.
    void step();
    // Calls step until it has nothing more to do at once; returns the calls made.
    int run();
    // Takes every byte queued for the tracker.
    tracker::Bytes take_output();
    // Logs in with kImei and discards what the login queued.
    void login();
    // Names the device files as a login with kImei does, without a login packet.
    void name_files();
    std::string log() const { return read_file(std::string("./") + kImei + ".log.txt"); }
    std::string path(const char *suffix) const { return std::string("./") + kImei + suffix; }

  private:
    std::unique_ptr<Connection> conn_;
    int peer_ = -1;
};

// Captures what the code under test writes to standard error from its
// construction until text() is called.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    // Everything written so far; ends the capture.
    std::string text();

  private:
    int saved_ = -1;
    FILE *file_ = nullptr;
};

} // namespace unit
