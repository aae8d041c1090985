// SPDX-License-Identifier: Apache-2.0
// tracker_web's checks on what it is given: commands, listen addresses, tile
// URLs, users files and passwords, the slowing of failed logins, and the
// escaping of text that reaches the pages.
#include "web_data.h"
#include "web_events.h"
#include "web_json.h"
#include "web_server.h"
#include "web_settings.h"
#include "web_users.h"

#include <gtest/gtest.h>

#include <crypt.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// The same line rules as the server's reading of the command file: what is
// accepted here is sent, and nothing is accepted that would be refused or
// skipped there.
TEST(WebCommand, AcceptsExactlyTheLinesTheServerSends)
{
    // The text is a std::string rather than a char pointer so that the case with a NUL inside
    // keeps its full length of 8; a pointer would end at "STA" and test something else.
    struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {"STATUS#", true},
        {"GMT,W,1,0#", true},
        {"ab", true},                       // three characters with the line end: sent
        {"a", false},                       // two with the line end: skipped by the server
        {"", false},
        {std::string(244, 'A'), true},      // 245 with the line end: the most a command carries
        {std::string(245, 'A'), false},
        {"STATUS#\nRESET#", false},         // two lines
        {"STATUS#\r", false},
        {"STA\tTUS#", false},
        {std::string("STA\0TUS#", 8), false},
        {"STATUS\x7f#", false},
        {"caf\xc3\xa9#", false},            // not ASCII
        {"<script>alert(1)</script>#", true},  // printable: the tracker's business
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // An empty refusal means the command is accepted; otherwise it holds the reason, which is
        // printed when a case fails.
        EXPECT_EQ(command_refusal(c.text).empty(), c.accepted) << command_refusal(c.text);
    }
}

// Gives each test a fresh folder under /tmp, reached both by path and by an open descriptor,
// because append_command and read_device take the descriptor while load_users takes a path.
class WebFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/web_unit_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        fd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    void TearDown() override
    {
        close(fd_);
        std::filesystem::remove_all(dir_);
    }
    // A missing file reads as an empty string, so a test that cares about the difference has to
    // check for existence too.
    std::string read(const std::string &name)
    {
        std::ifstream in(dir_ + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void write(const std::string &name, const std::string &text)
    {
        // This replaces any earlier content. The temporary stream is closed at the end of the
        // statement, so the text is in the file before the code under test opens it.
        std::ofstream(dir_ + "/" + name) << text;
    }
    std::string dir_;
    int fd_ = -1;
};

TEST_F(WebFolder, CommandIsAppendedAsOneLineOnlyForAKnownDevice)
{
    const std::string imei = "0123456789ABCDEF";
    std::string why;
    // Without a location file the device is unknown, and the refusal must not leave a new command
    // file behind.
    EXPECT_FALSE(append_command(fd_, imei, "STATUS#", why));
    EXPECT_EQ(why, "no such device");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + imei + ".command.txt"));

    // An empty location file is enough to make the device known; the command file starts with a
    // line already in it to show that appending keeps what is there.
    write(imei + ".gps.txt", "");
    write(imei + ".command.txt", "RESET#\n");
    ASSERT_TRUE(append_command(fd_, imei, "STATUS#", why)) << why;
    // A line break inside the text would become two commands. The file read next must hold only
    // the old line and the one accepted append.
    EXPECT_FALSE(append_command(fd_, imei, "A\nB", why));
    EXPECT_EQ(read(imei + ".command.txt"), "RESET#\nSTATUS#\n");

    // A link put in the command file's place is not followed.
    std::filesystem::remove(dir_ + "/" + imei + ".command.txt");
    // The link points at a name that does not exist, so an open that followed it and created its
    // target would show up as the file "elsewhere".
    std::filesystem::create_symlink(dir_ + "/elsewhere", dir_ + "/" + imei + ".command.txt");
    EXPECT_FALSE(append_command(fd_, imei, "STATUS#", why));
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/elsewhere"));
}

TEST_F(WebFolder, DeviceRowTakesTheLastWholeLinesAndResponsesComeInOrder)
{
    const std::string imei = "0350000000000007";
    // The third line has no line end yet, so the row must come from the second one: 44.6 and
    // -55.35, not 45.0.
    write(imei + ".gps.txt", "2024-05-06T07:08:09Z,44.5,-55.25,60,197,21,76\n"
                             "2024-05-06T07:08:19Z,44.6,-55.35,60,197,21,76\n"
                             "2024-05-06T07:08:29Z,45.0");  // still being written
    write(imei + ".status.txt", "Battery:4.12V,<b>NORMAL</b>\n");
    write(imei + ".command-output.txt", "2024-05-06T07:08:30Z,one\n2024-05-06T07:08:31Z,two\n");
    fleet_row row;
    ASSERT_TRUE(read_device(fd_, imei, row));
    EXPECT_EQ(row.latitude, "44.6");
    EXPECT_EQ(row.longitude, "-55.35");
    EXPECT_EQ(row.status, "Battery:4.12V,<b>NORMAL</b>");
    std::string json;
    row_json(json, row, false);
    EXPECT_NE(json.find("\"lat\":44.6,\"lon\":-55.35"), std::string::npos) << json;
    EXPECT_NE(json.find("\\u003cb\\u003eNORMAL"), std::string::npos) << json;
    EXPECT_EQ(json.find('<'), std::string::npos) << json;
    EXPECT_EQ(recent_responses(fd_, imei, 20),
              (std::vector<std::string>{"2024-05-06T07:08:30Z,one", "2024-05-06T07:08:31Z,two"}));
    // The limit keeps the newest lines: with 1 only "two" remains, while 20 returned both, oldest
    // first.
    EXPECT_EQ(recent_responses(fd_, imei, 1), (std::vector<std::string>{"2024-05-06T07:08:31Z,two"}));
    EXPECT_FALSE(read_device(fd_, "0350000000000008", row));
}

TEST(WebJson, EscapesMarkupControlBytesAndBrokenUtf8)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"plain", "\"plain\""},
        {"<script>&'\"\\", "\"\\u003cscript\\u003e\\u0026\\u0027\\\"\\\\\""},
        {"a\nb\x01\x7f", "\"a\\u000ab\\u0001\\u007f\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"\xc3", "\"\\ufffd\""},                 // cut sequence
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},      // overlong
        {"\xe2\x80\xa8", "\"\\u2028\""},         // ends a line in older JavaScript
    };
    for (const auto &c : cases) {
        std::string out;
        json_string(out, c.in);
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(WebSettings, ListenAddressesAndLoopback)
{
    struct {
        const char *text;
        bool ok;
        const char *host;
        int port;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", true, "127.0.0.1", 8080, true},
        {"127.1.2.3:1", true, "127.1.2.3", 1, true},
        {"[::1]:8443", true, "::1", 8443, true},
        {"[::ffff:127.0.0.1]:80", true, "::ffff:127.0.0.1", 80, true},
        {"localhost:8080", true, "localhost", 8080, true},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
        {"[::]:8080", true, "::", 8080, false},
        {"192.168.1.5:80", true, "192.168.1.5", 80, false},
        {"::1:8080", false, "", 0, false},      // IPv6 without brackets
        {"127.0.0.1", false, "", 0, false},
        {"127.0.0.1:0", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:80x", false, "", 0, false},
        {"[::1]8080", false, "", 0, false},
        {"host name:80", false, "", 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string host;
        int port = 0;
        ASSERT_EQ(parse_listen(c.text, host, port), c.ok);
        // Host and port are compared only for accepted addresses; nothing is expected of them
        // after a refusal.
        if (c.ok) {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(is_loopback(host), c.loopback);
        }
    }
}

TEST(WebSettings, TileOriginsForThePolicy)
{
    // The origin is the scheme, host and port without the path, and a leading {s} label turns into
    // the wildcard "*". Since the origin is meant for a policy header, a URL with a semicolon and
    // spaces must be refused: it could otherwise add a directive of its own.
    struct {
        const char *url;
        const char *origin;  // nullptr: refused
    } cases[] = {
        {"https://tile.example.org/{z}/{x}/{y}.png", "https://tile.example.org"},
        {"https://{s}.tile.example.org/{z}/{x}/{y}.png", "https://*.tile.example.org"},
        {"http://localhost:8081/{z}/{x}/{y}.png", "http://localhost:8081"},
        {"ftp://tile.example.org/{z}/{x}/{y}.png", nullptr},
        {"https://tile.example.org", nullptr},
        {"https://tile.example.org; script-src *//{z}", nullptr},
        {"https://tile.example.org/{z}/{x}/{y}.png'", nullptr},
        {"https:///{z}/{x}/{y}.png", nullptr},
        {"https://a:b/{z}", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        std::string origin;
        bool ok = tile_origin(c.url, origin);
        EXPECT_EQ(ok, c.origin != nullptr);
        // The second condition keeps a null origin out of the string comparison when a URL that
        // should be refused is accepted.
        if (ok && c.origin) {
            EXPECT_EQ(origin, c.origin);
        }
    }
}

// A hash as mkpasswd makes it: the same libcrypt calls.
std::string hash_of(const char *prefix, const std::string &password)
{
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    // EXPECT is used because the ASSERT macros return without a value and so compile only in
    // functions returning void.
    EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt), nullptr);
    // crypt_data is tens of kilobytes, so it is kept on the heap. The result of crypt_r points
    // into it and is copied into the returned string before it is freed.
    auto data = std::make_unique<crypt_data>();
    return crypt_r(password.c_str(), salt, data.get());
}

TEST_F(WebFolder, UsersFileAndPasswords)
{
    // Two hash methods are used, yescrypt for alice and SHA-512 for bob, so that a users file may
    // mix them.
    std::string yes = hash_of("$y$", "right horse"), sha = hash_of("$6$", "battery staple");
    // The comment and the blank line must be skipped without spoiling the entries after them.
    write("users", "# operators\n\nalice:" + yes + "\nbob:" + sha + "\n");
    std::vector<web_user> users;
    std::string error;
    ASSERT_TRUE(load_users(dir_ + "/users", users, error)) << error;
    // Besides the right pairs, these try another user's password, an empty password, an unknown
    // name with a password that is right for alice, and an empty name.
    struct {
        const char *name, *password;
        bool ok;
    } cases[] = {
        {"alice", "right horse", true},  {"bob", "battery staple", true}, {"alice", "battery staple", false},
        {"alice", "", false},            {"carol", "right horse", false}, {"", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_password(users, c.name, c.password), c.ok) << c.name << " " << c.password;

    // Weak or broken hashes and other lines stop the start, naming the line.
    struct {
        std::string content, error;
    } bad[] = {
        {"carol:" + hash_of("$1$", "x") + "\n", "line 1"},  // MD5: too quick to guess at
        {"alice:" + yes + "\ncarol:plaintext\n", "line 2"},
        {"no colon here\n", "line 1"},
        {"al ice:" + yes + "\n", "line 1"},
        {"# nobody\n", "names nobody"},
    };
    for (const auto &b : bad) {
        write("bad", b.content);
        std::vector<web_user> none;
        EXPECT_FALSE(load_users(dir_ + "/bad", none, error)) << b.content;
        EXPECT_NE(error.find(b.error), std::string::npos) << error;
        // The first line break found must be the last character, so the message is exactly one
        // line.
        EXPECT_EQ(error.find('\n'), error.size() - 1) << error;
    }
}

TEST(WebLogins, FailuresSlowTheirAddressOnlyAndASuccessClearsThem)
{
    login_throttle t;
    // Time is passed in as a number, so the waits are tested without sleeping.
    const int64_t now = 1000000;
    EXPECT_EQ(t.wait("192.0.2.1", now), 0);
    t.failed("192.0.2.1", now);
    EXPECT_EQ(t.wait("192.0.2.1", now), 1);
    EXPECT_EQ(t.wait("192.0.2.2", now), 0);
    t.failed("192.0.2.1", now + 1);
    t.failed("192.0.2.1", now + 3);
    // The third failure in a row brings the wait to 4, against 1 after the first.
    EXPECT_EQ(t.wait("192.0.2.1", now + 3), 4);
    // Many more failures must stop at the cap rather than grow on or overflow.
    for (int i = 0; i < 20; i++)
        t.failed("192.0.2.1", now + 10);
    EXPECT_EQ(t.wait("192.0.2.1", now + 10), kMaxLoginWait);
    // One second past the forgetting time, counted from the last failure, the address starts
    // afresh.
    EXPECT_EQ(t.wait("192.0.2.1", now + 10 + kForgetFailures + 1), 0);
    t.failed("192.0.2.3", now);
    t.succeeded("192.0.2.3");
    EXPECT_EQ(t.wait("192.0.2.3", now), 0);
}

TEST(WebLogins, SessionsEndAfterIdleAndOnLogout)
{
    session_table s;
    std::string user;
    std::string a = s.open("alice", 100), b = s.open("bob", 100);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 64u);
    // A session is still good at exactly kSessionIdle after its last use; bob's, looked up one
    // second later, has ended.
    ASSERT_TRUE(s.find(a, 100 + kSessionIdle, user));
    EXPECT_EQ(user, "alice");
    EXPECT_FALSE(s.find(b, 101 + kSessionIdle, user));
    s.close(a);
    // The same lookup at the same time succeeded above, so only the close can explain the refusal.
    EXPECT_FALSE(s.find(a, 100 + kSessionIdle, user));
    EXPECT_FALSE(s.find("", 100, user));
}

TEST(WebLogins, Base64)
{
    // These cover input with and without padding, a character outside the alphabet, and a padding
    // sign followed by more data.
    struct {
        const char *in;
        bool ok;
        const char *out;
    } cases[] = {
        {"YWxcN1T6w3LerkR7", true, "alice:secret"},
        {"YTpi", true, "a:b"},
        {"YTpiYw==", true, "a:bc"},
        {"YT!i", false, ""},
        {"YTpi=x", false, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(base64_decode(c.in, out, 100), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        }
    }
    std::string out;
    // The text decodes to 12 bytes, so a limit of 4 must make it fail.
    EXPECT_FALSE(base64_decode("YWxcN1T6w3LerkR7", out, 4));
}

TEST(WebEvents, AStreamThatFallsBehindIsToldToReload)
{
    event_hub hub;
    // Each reader keeps its own position. Both start before the first event, so they get what is
    // published from here on.
    uint64_t fresh = hub.latest(), lagging = hub.latest();
    hub.publish("event: device\ndata: 1\n\n");
    std::string out;
    ASSERT_TRUE(hub.take(fresh, out, 0));
    EXPECT_EQ(out, "event: device\ndata: 1\n\n");
    // With the first event this makes kKeptEvents + 2 that the lagging reader has not taken, so
    // the oldest are no longer kept.
    for (size_t i = 0; i < kKeptEvents + 1; i++)
        hub.publish("event: device\ndata: 2\n\n");
    out.clear();
    ASSERT_TRUE(hub.take(lagging, out, 0));
    // One reload event stands in for everything missed, and the position moves to the end: the
    // next take returns only event 3.
    EXPECT_EQ(out, "event: reload\ndata: {}\n\n");
    out.clear();
    hub.publish("event: device\ndata: 3\n\n");
    ASSERT_TRUE(hub.take(lagging, out, 0));
    EXPECT_EQ(out, "event: device\ndata: 3\n\n");
    hub.stop();
    // Once the hub is stopped, take reports false so that a stream's loop can end.
    EXPECT_FALSE(hub.take(lagging, out, 1000));
}

} // namespace
