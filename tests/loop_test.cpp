// SPDX-License-Identifier: Apache-2.0
// The connection loop in a child process over a socketpair: how a connection
// ends at the end of stream, on a write to a closed peer, and at a login the
// allow-list refuses.
#include "ZR12_protocol.h"
#include "allow_list.h"
#include "sock_server.h"
#include "unit_support.h"
#include "util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using tracker::Bytes;
using tracker::short_packet;

namespace {

// Runs the connection loop in a child process on one end of a socketpair,
// with the child's standard output going to a file of the test directory.
class LoopTest : public unit::TempDirTest {
  protected:
    void SetUp() override
    {
        unit::TempDirTest::SetUp();
        clock_set_source(nullptr);  // the loop runs on the real clocks
        clock_set_mono_source(nullptr);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        child_end_ = sv[0];
        peer_ = sv[1];
    }
    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (peer_ >= 0)
            close(peer_);
        allow_list_clear();
        unit::TempDirTest::TearDown();
    }

    void start()
    {
        fflush(stdout);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            close(peer_);
            int out = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            close(out);
            setvbuf(stdout, nullptr, _IOLBF, 0);
            fcntl(child_end_, F_SETFL, fcntl(child_end_, F_GETFL) | O_NONBLOCK);
            static Connection c;
            int64_t now = clock_now();
            process_thread(new_connection(c, child_end_, now), now);
        }
        close(child_end_);
    }

    // Exit status of the loop's process, or -1 when it did not end normally.
    int wait_exit()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    Bytes read_all()
    {
        Bytes out;
        char buf[4096];
        ssize_t n;
        while ((n = read(peer_, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }

    int child_end_ = -1;
    int peer_ = -1;
    pid_t pid_ = -1;
};

} // namespace

TEST_F(LoopTest, EndOfStreamHandlesWhatArrivedAnswersItAndExitsCleanly)
{
    start();
    Bytes status = short_packet(0x13, tracker::from_hex("46 00 00 00"), 1);
    Bytes stream = tracker::login_packet(unit::kImei, 1) + short_packet(0x12, tracker::location_data(), 2) + status +
                   status.substr(0, 5);  // a cut packet at the very end
    ASSERT_EQ(write(peer_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    shutdown(peer_, SHUT_WR);
    Bytes answers = read_all();
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(unit::read_file("console.txt"), "client closed the connection\n");
    EXPECT_EQ(answers.substr(0, 10), short_packet(0x01, "", 1));
    EXPECT_EQ(answers.substr(answers.size() - 10), short_packet(0x13, "", 1));
    EXPECT_EQ(unit::read_file(std::string("./") + unit::kImei + ".gps.txt"),
              "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n");
}

TEST_F(LoopTest, AWriteToAClosedPeerEndsTheChildWithItsLineNotASignal)
{
    Bytes login = tracker::login_packet(unit::kImei, 1);
    ASSERT_EQ(write(peer_, login.data(), login.size()), static_cast<ssize_t>(login.size()));
    close(peer_);
    peer_ = -1;
    start();
    EXPECT_EQ(wait_exit(), 1);
    EXPECT_EQ(unit::read_file("console.txt"), "client disconnected: Broken pipe\n");
    // The login was handled before the end: its line is in the log.
    EXPECT_NE(unit::read_file(std::string("./") + unit::kImei + ".log.txt").find("imei recieved"), std::string::npos);
}

TEST_F(LoopTest, ALoginTheAllowListRefusesIsAnsweredWithNothingAndEndsTheConnection)
{
    const char *other = "FEDCBA9876543210";
    unit::write_file("allowed", std::string(unit::kImei) + "\n");
    char err[256];
    ASSERT_TRUE(allow_list_load("allowed", err, sizeof err)) << err;
    start();
    // Whatever follows the refused login is not handled.
    Bytes stream = tracker::login_packet(other, 1) + short_packet(0x13, tracker::from_hex("46 00 00 00"), 2);
    ASSERT_EQ(write(peer_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    EXPECT_EQ(tracker::to_hex(read_all()), "");
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(unit::read_file("console.txt"), std::string("login refused for IMEI ") + other + "\n");
    EXPECT_FALSE(unit::file_exists(std::string("./") + other + ".log.txt"));
}

TEST_F(LoopTest, ASecondLoginWithAnIMEINotAllowedEndsALoggedInConnection)
{
    const char *other = "FEDCBA9876543210";
    unit::write_file("allowed", std::string(unit::kImei) + "\n");
    char err[256];
    ASSERT_TRUE(allow_list_load("allowed", err, sizeof err)) << err;
    start();
    Bytes stream = tracker::login_packet(unit::kImei, 1) + tracker::login_packet(other, 2) +
                   short_packet(0x12, tracker::location_data(), 3);
    ASSERT_EQ(write(peer_, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
    Bytes answers = read_all();
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_EQ(unit::read_file("console.txt"), std::string("login refused for IMEI ") + other + "\n");
    EXPECT_EQ(answers.substr(0, 10), short_packet(0x01, "", 1)) << "the first login is answered";
    EXPECT_EQ(answers.find(short_packet(0x01, "", 2)), std::string::npos) << "the second is not";
    EXPECT_FALSE(unit::file_exists(std::string("./") + other + ".log.txt"));
    EXPECT_FALSE(unit::file_exists(std::string("./") + unit::kImei + ".gps.txt")) << "the report after it is not handled";
}
