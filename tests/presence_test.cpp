// SPDX-License-Identifier: Apache-2.0
// The presence file: published at a login with the tracker's address and
// this process's pid, locked while the connection lasts, given up at a login
// with another IMEI and at the end; a failure said once.
#include "presence.h"
#include "proxy_header.h"
#include "unit_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using unit::kImei;

constexpr const char *kOtherImei = "FEDCBA9876543210";

// True when a reader finds the file's lock taken, by both kinds of look a
// reader may make.
bool locked_for_others(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct flock ofd = {};
    ofd.l_type = F_RDLCK;
    ofd.l_whence = SEEK_SET;
    bool locked = fcntl(fd, F_OFD_GETLK, &ofd) == 0 && ofd.l_type != F_UNLCK;
    close(fd);
    // A classic F_GETLK from another process sees it too (within the
    // process that holds it, a classic look never conflicts).
    pid_t pid = fork();
    if (pid == 0) {
        int child_fd = open(path.c_str(), O_RDONLY);
        struct flock fl = {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        _exit(child_fd >= 0 && fcntl(child_fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    bool classic = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_EQ(locked, classic) << path;
    return locked;
}

class PresenceTest : public unit::ConnectionTest {
  protected:
    void set_peer(const char *address, uint16_t port)
    {
        ProxyAddress a;
        a.family = strchr(address, ':') ? AF_INET6 : AF_INET;
        inet_pton(a.family, address, a.addr);
        a.port = port;
        presence_set_peer(conn().presence, a);
    }
};

TEST_F(PresenceTest, ALoginPublishesTheFileLockedAndALoginWithAnotherImeiGivesItUp)
{
    set_peer("192.0.2.7", 40001);
    login();
    const std::string first = path(".presence");
    EXPECT_EQ(unit::read_file(first), "since=2021-03-04T05:06:07Z\naddress=192.0.2.7\nport=40001\npid=" +
                                          std::to_string(getpid()) + "\n");
    EXPECT_TRUE(locked_for_others(first));

    feed(tracker::login_packet(kOtherImei, 2));
    run();
    const std::string second = std::string("./") + kOtherImei + ".presence";
    EXPECT_FALSE(locked_for_others(first));
    EXPECT_TRUE(locked_for_others(second));

    close_connection(conn());
    EXPECT_FALSE(locked_for_others(second));
    // Where the device was last seen from stays.
    EXPECT_NE(unit::read_file(second).find("address=192.0.2.7\n"), std::string::npos);
}

TEST_F(PresenceTest, AnIpv6PeerAndAnUnknownOneAreWrittenAsTheyAre)
{
    set_peer("2001:db8::7", 5000);
    login();
    EXPECT_NE(unit::read_file(path(".presence")).find("address=2001:db8::7\nport=5000\n"), std::string::npos);
    presence_set_peer(conn().presence, ProxyAddress{});
    feed(tracker::login_packet(kImei, 2));
    run();
    EXPECT_NE(unit::read_file(path(".presence")).find("address=\nport=0\n"), std::string::npos);
}

TEST_F(PresenceTest, AFileThatCannotBePublishedIsSaidOnceAndTheConnectionGoesOn)
{
    // A directory in the temporary file's place: its open fails.
    std::string tmp = path(".presence") + "." + std::to_string(getpid()) + ".tmp";
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    unit::StderrCapture err;
    login();
    feed(tracker::login_packet(kImei, 2));
    run();
    EXPECT_EQ(err.text(), "cannot publish presence ./" + std::string(kImei) + ".presence: Is a directory\n");
    EXPECT_FALSE(unit::file_exists(path(".presence")));
    EXPECT_NE(log().find("imei recieved"), std::string::npos);
}

} // namespace
