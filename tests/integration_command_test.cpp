// SPDX-License-Identifier: Apache-2.0
// Operators' commands through the running tracker_server: appends while the
// tracker is online, a newer connection of the same tracker, a parent that
// has ended, and a command file that belongs to another user.
#include "inotify_limit.h"
#include "server_process.h"
#include "tracker_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using tracker::Bytes;
using tracker::Client;
using tracker::ServerOptions;
using tracker::ServerProcess;

constexpr int kWaitMs = tracker::kEventWaitMs;
constexpr const char *kImei = "0123456789ABCDEF";
const std::string kCommand = std::string(kImei) + ".command.txt";

using tracker::command_texts;

// A tracker that has logged in and stored a location lately, so the login
// brings no setup commands: the reply alone.
void log_in(Client &client)
{
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(tracker::login_packet(kImei, 1)));
    ASSERT_EQ(client.read_exactly(10, kWaitMs).size(), 10u);
}

void seen_lately(const ServerProcess &server) { server.place_file(std::string(kImei) + ".gps.txt", ""); }

// Reads commands until count have come or nothing came for timeout_ms.
std::vector<std::string> read_commands(Client &client, size_t count, int timeout_ms = kWaitMs)
{
    Bytes got;
    std::vector<std::string> texts;
    while (texts.size() < count) {
        Bytes more = client.read_for(timeout_ms < 200 ? timeout_ms : 200);
        if (more.empty() && (timeout_ms -= 200) <= 0)
            break;
        got += more;
        texts = command_texts(got);
    }
    return texts;
}

// True while the process holds a pipe open.
bool holds_pipe(pid_t pid)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (std::filesystem::read_symlink(entry.path(), ec).string().rfind("pipe:", 0) == 0)
            return true;
    return false;
}

// The server's watch over its folder takes the one inotify watch its user
// may hold, and every watch of a command file is then refused as when the
// user's max_user_watches are all taken.
bool one_inotify_watch() { return tracker::limit_inotify(tracker::kMaxInotifyWatches, "1"); }

std::string numbered(const char *stem, int i) { return stem + std::to_string(i) + "#\n"; }

TEST(OperatorCommands, LinesAppendedWhileTheTrackerIsOnlineArriveOnceAndInOrder)
{
    constexpr int kLines = 300;
    for (bool hold_open : {false, true}) {
        SCOPED_TRACE(hold_open ? "one writer holding the file open" : "a writer that opens, appends and closes");
        ServerProcess server(ServerOptions().on_real_clock());
        seen_lately(server);
        Client client(server.port());
        log_in(client);

        std::vector<std::string> expected;
        for (int i = 0; i < kLines; i++)
            expected.push_back(numbered("CMD,", i));
        std::thread writer([&] {
            const std::string path = server.path(kCommand);
            int held = hold_open ? open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644) : -1;
            for (const std::string &line : expected) {
                int fd = hold_open ? held : open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                    ADD_FAILURE() << "append failed";
                if (!hold_open)
                    close(fd);
                usleep(2000);
            }
            if (hold_open)
                close(held);
        });
        std::vector<std::string> got = read_commands(client, expected.size());
        writer.join();
        EXPECT_EQ(got, expected);
        Bytes late = client.read_for(500);
        EXPECT_TRUE(command_texts(late).empty()) << "sent twice";
    }
}

TEST(OperatorCommands, ANewerConnectionEndsTheOlderOneAndEachCommandReachesOneOfThem)
{
    ServerProcess server(ServerOptions().on_real_clock());
    seen_lately(server);
    // More than the older connection can hand to the kernel before the newer
    // one comes: about 4.7 MB, above the 4 MiB a loopback socket's send
    // buffer grows to by default.
    constexpr int kLines = 20000;
    std::vector<std::string> expected;
    std::string content;
    for (int i = 0; i < kLines; i++) {
        expected.push_back(numbered(("PARAM," + std::string(220, 'p') + ",").c_str(), i));
        content += expected.back();
    }
    server.place_file(kCommand, content);

    // The older tracker reads nothing, through a small receive buffer (set
    // before connecting, so the window never promises more).
    int older = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(older, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(older, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const Bytes login = tracker::login_packet(kImei, 1);
    ASSERT_EQ(write(older, login.data(), login.size()), static_cast<ssize_t>(login.size()));
    // The older connection sends what its socket takes: its login answered,
    // its child then blocks in its wait with the rest of the file unsent.
    pollfd answered{older, POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, kWaitMs), 1);
    ASSERT_TRUE(server.wait_for_child_waiting());

    Client newer(server.port());
    ASSERT_TRUE(newer.send(tracker::login_packet(kImei, 1)));
    ASSERT_TRUE(server.wait_for_stdout("replaced by a newer connection of the same IMEI\n"));
    ASSERT_EQ(newer.read_exactly(10, kWaitMs).size(), 10u);

    // What the older connection wrote to its socket stays there; the rest,
    // its unwritten queue included, comes to the newer one: together each
    // command came once, in order.
    Bytes older_got;
    char buf[4096];
    for (;;) {
        pollfd p{older, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            break;
        ssize_t n = read(older, buf, sizeof buf);
        if (n <= 0)
            break;
        older_got.append(buf, static_cast<size_t>(n));
    }
    close(older);
    std::vector<std::string> first = command_texts(older_got.substr(10));
    std::vector<std::string> rest = read_commands(newer, kLines - first.size());
    if (first.size() == expected.size())
        GTEST_SKIP() << "this kernel's socket buffers took the whole command file; nothing was left to hand over";
    size_t older_count = first.size();
    first.insert(first.end(), rest.begin(), rest.end());
    size_t diverge = 0;
    while (diverge < first.size() && diverge < expected.size() && first[diverge] == expected[diverge])
        diverge++;
    EXPECT_EQ(diverge, expected.size()) << "older " << older_count << ", newer " << rest.size() << ", then "
                                        << (diverge < first.size() ? first[diverge] : "nothing");
    EXPECT_EQ(first.size(), expected.size());
    EXPECT_TRUE(command_texts(newer.read_for(500)).empty());
}

TEST(OperatorCommands, ACommandFileTheParentCannotWatchIsLookedAtOnceASecond)
{
    if (!tracker::can_limit_inotify(tracker::kMaxInotifyWatches, "1"))
        GTEST_SKIP() << "lowering the inotify watch limit needs root and a user namespace of the test's own";
    ServerProcess server(ServerOptions().on_real_clock().before_exec_run(one_inotify_watch));
    seen_lately(server);
    server.place_file(kCommand, "");
    Client client(server.port());
    log_in(client);
    EXPECT_TRUE(server.wait_for_stderr("cannot watch command file ./" + kCommand +
                                       ": No space left on device; its connections look at it once a second\n"));
    FILE *f = fopen(server.path(kCommand).c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("STATUS#\n", f);
    fclose(f);
    EXPECT_EQ(read_commands(client, 1), std::vector<std::string>{"STATUS#\n"});
}

TEST(OperatorCommands, RemovingTheOffsetFileLeavesOneConnectionReadingTheCommands)
{
    ServerProcess server(ServerOptions().on_real_clock());
    seen_lately(server);
    const std::string offset = std::string(kImei) + ".command.offset";
    Client older(server.port());
    log_in(older);
    ASSERT_TRUE(tracker::wait_until([&] { return server.file_exists(offset); }, kWaitMs));
    ASSERT_EQ(unlink(server.path(offset).c_str()), 0);

    // The newer connection locks a new file under the name; the older one
    // learns of it and ends, so every command goes to one connection alone.
    Client newer(server.port());
    log_in(newer);
    EXPECT_TRUE(server.wait_for_stdout("replaced by a newer connection of the same IMEI\n"));
    FILE *f = fopen(server.path(kCommand).c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("WHERE#\nSTATUS#\n", f);
    fclose(f);
    EXPECT_EQ(read_commands(newer, 2), (std::vector<std::string>{"WHERE#\n", "STATUS#\n"}));
    EXPECT_TRUE(command_texts(older.read_for(500)).empty()) << "read by both connections";
    EXPECT_TRUE(command_texts(newer.read_for(500)).empty()) << "sent twice";
}

TEST(OperatorCommands, AChildWhoseParentHasEndedStillDeliversCommands)
{
    ServerProcess server(ServerOptions().on_real_clock());
    seen_lately(server);
    Client client(server.port());
    log_in(client);
    ASSERT_TRUE(server.wait_for_child_waiting());
    std::vector<pid_t> children = server.children();
    ASSERT_EQ(children.size(), 1u);

    ASSERT_EQ(kill(server.pid(), SIGKILL), 0);
    ASSERT_TRUE(server.wait_exit(kWaitMs).has_value());
    // The child has seen its parent end once it closes its end of the pipe
    // to the parent: from then on nobody tells it of changes.
    ASSERT_TRUE(tracker::wait_until([&] { return !holds_pipe(children.front()); }, kWaitMs));
    FILE *f = fopen(server.path(kCommand).c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("STATUS#\n", f);
    fclose(f);
    EXPECT_EQ(read_commands(client, 1), std::vector<std::string>{"STATUS#\n"});
}

// What an operator does to the command file while the tracker is away, the
// file held open all along so that the server never empties it (as with an
// operator's own file). Nothing in the file tells these from appends once
// it is read again: the parent, watching the file meanwhile, records a cut
// as it sees it.
TEST(OperatorCommands, AFileEmptiedOrRewrittenWhileTheTrackerIsAwayIsReadFromItsStart)
{
    const std::string where = "WHERE#\n";
    const std::string second = "SERVER,1,gw.example.net,9000,0#\n";  // longer than the bytes compared first
    // cut: opened with O_TRUNC, written once the parent has seen the cut;
    // over: the same in one go, as `printf ... > file`; append: O_APPEND.
    enum Step { cut, over, append };
    struct Case {
        const char *what;
        std::string first;            // the file while the tracker is online; all of it is sent
        std::vector<std::pair<Step, std::string>> away;  // done while it is away, in one open each
        std::vector<std::string> expected;
    } cases[] = {
        {"emptied, then three lines appended", where + where, {{cut, ""}, {append, where + where + where}},
         {where, where, where}},
        {"rewritten in place with four lines like the three sent", where + where + where, {{cut, where + where + where + where}},
         {where, where, where, where}},
        {"written over with another first line of the same length and a line more", "FIRST#1\n" + second,
         {{over, "OTHER#1\n" + second + "THIRD#3\n"}}, {"OTHER#1\n", second, "THIRD#3\n"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server(ServerOptions().on_real_clock());
        seen_lately(server);
        const std::string path = server.path(kCommand);
        const std::string offset = std::string(kImei) + ".command.offset";
        server.place_file(kCommand, c.first);
        int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        {
            Client client(server.port());
            log_in(client);
            ASSERT_EQ(read_commands(client, std::count(c.first.begin(), c.first.end(), '\n')).size(),
                      static_cast<size_t>(std::count(c.first.begin(), c.first.end(), '\n')));
        }
        // Once its last connection is reaped the parent watches the file for a device away.
        ASSERT_TRUE(server.wait_no_children());
        for (const auto &[step, text] : c.away) {
            const std::string before = server.read_file(offset);
            int fd = open(path.c_str(), O_WRONLY | (step == append ? O_APPEND : O_TRUNC));
            ASSERT_GE(fd, 0);
            if (step == cut) {
                // The cut is seen before the file is written again.
                EXPECT_TRUE(tracker::wait_until([&] { return server.read_file(offset) != before; }, kWaitMs));
            }
            ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            close(fd);
        }
        Client client(server.port());
        log_in(client);
        EXPECT_EQ(read_commands(client, c.expected.size()), c.expected);
        EXPECT_TRUE(command_texts(client.read_for(500)).empty()) << "more than the file holds";
        close(reader);
    }
}

TEST(OperatorCommands, ACommandFileOfAnotherUserIsSentOnceAndNeverCut)
{
    if (getuid() != 0)
        GTEST_SKIP() << "running the server as another user needs root";
    ServerProcess server(ServerOptions().on_real_clock().as_other_user());
    seen_lately(server);
    server.place_file(kCommand, "STATUS#\n");
    {
        Client client(server.port());
        log_in(client);
        EXPECT_EQ(read_commands(client, 1), std::vector<std::string>{"STATUS#\n"});
    }
    ASSERT_TRUE(server.wait_no_children());
    FILE *f = fopen(server.path(kCommand).c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs("VERSION#\n", f);
    fclose(f);

    Client client(server.port());
    log_in(client);
    EXPECT_EQ(read_commands(client, 1), std::vector<std::string>{"VERSION#\n"});
    EXPECT_TRUE(command_texts(client.read_for(500)).empty());
    EXPECT_EQ(server.read_file(kCommand), "STATUS#\nVERSION#\n");
}

} // namespace
