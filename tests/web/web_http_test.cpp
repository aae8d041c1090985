// SPDX-License-Identifier: Apache-2.0
// tracker_web over HTTP, started for real on a data folder the tests fill:
// what it refuses to start with, logins, the command POST, the headers of
// every response, and the live stream.
#include "files.h"
#include "web_kit.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <mutex>
#include <thread>

using tracker::ServerOptions;
using tracker::ServerProcess;
using webtest::WebProcess;

namespace {

// Runs tracker_web as a real process on a temporary folder and checks its answers over HTTP
// together with the files it leaves there. The WebData tests each start a server on a folder
// freshly filled with one device's files, which is removed afterwards; the start-up test makes its
// own folder, since its servers are meant to exit at once. Commands are judged by the reply and by
// the device's command file. The stream test works the other way round: it changes files and waits
// for the events.
constexpr char kImei[] = "0350000000000007";

// A folder with one device's files, as the server leaves them.
class WebData : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/web_http_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        int64_t now = time(nullptr);
        // Two fixes let the tests tell the track, which must hold both, from the device list,
        // which must show the later one, 44.6, 55.35.
        tracker::write_file(path(".gps.txt"), webtest::fix_line(now - 60, 44.5, 55.25) +
                                                  webtest::fix_line(now - 30, 44.6, 55.35));
        // The markup stands in for text a device might send; the device list is later checked for
        // its escaped form.
        tracker::write_file(path(".status.txt"), "Battery:4.12V,<img src=x onerror=alert(1)>\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // For example, ".gps.txt" gives the folder's path followed by "/0350000000000007.gps.txt".
    std::string path(const std::string &suffix) const { return dir_ + "/" + kImei + suffix; }
    std::string dir_;
};

TEST(WebStart, RefusesWhatItCannotServeSafelyWithOneLine)
{
    char tmpl[] = "/tmp/web_http_test.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Each case is the environment to start with and the whole of stderr expected. The text is
    // compared exactly, so a second line of output fails the case as surely as a wrong one.
    struct {
        std::vector<std::pair<std::string, std::string>> env;
        std::string line;
    } cases[] = {
        {{{"WEB_LISTEN", "0.0.0.0:8080"}},
         "tracker_web: WEB_USERS_FILE is not set: without logins only a loopback address is listened on, not "
         "0.0.0.0\n"},
        {{{"WEB_LISTEN", "[::]:8080"}},
         "tracker_web: WEB_USERS_FILE is not set: without logins only a loopback address is listened on, not ::\n"},
        {{{"WEB_LISTEN", "8080"}},
         "tracker_web: WEB_LISTEN \"8080\" refused: not ADDRESS:PORT ([ADDRESS]:PORT for IPv6)\n"},
        {{{"WEB_TILE_URL", "javascript:alert(1)//{z}"}},
         "tracker_web: WEB_TILE_URL \"javascript:alert(1)//{z}\" refused: not an http or https URL with a plain "
         "host name\n"},
        {{{"WEB_SILENT", "soon"}},
         "tracker_web: WEB_SILENT \"soon\" refused: not a duration such as 90s, 15m or 2h\n"},
        {{{"WEB_USERS_FILE", dir + "/none"}},
         "tracker_web: WEB_USERS_FILE " + dir + "/none: cannot be read: No such file or directory\n"},
        {{{"WEB_DATA_DIR", dir + "/none"}}, "tracker_web: WEB_DATA_DIR " + dir + "/none: No such file or directory\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        WebProcess web(dir, c.env, false);
        // The exit is awaited before stderr is read, so the message is compared once the process
        // can add nothing to it.
        EXPECT_EQ(web.process().wait_exit(), 1);
        EXPECT_EQ(web.process().stderr_text(), c.line);
    }
    std::filesystem::remove_all(dir);
}

// The headers every answer carries, whatever it answers.
void expect_guarded(const httplib::Result &r, const std::string &what)
{
    // The result is empty when no response came at all, for example on a refused connection; there
    // are no headers to read then.
    ASSERT_TRUE(r) << what;
    // The policy is compared as one string, so any change to a directive, or to their order, has
    // to be made here as well.
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
              "form-action 'self'; base-uri 'none'; frame-ancestors 'none'")
        << what;
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff") << what;
}

TEST_F(WebData, WithoutLoginsServesEverythingButCommandsAndNothingOutsideItsFiles)
{
    WebProcess web(dir_, {});
    httplib::Client http(web.base());
    // The paths with ".." try to climb out of the served folders, once with the dots and slash
    // percent-encoded: "%2e%2e%2f" decodes to "../". The device number ending in 8 is well formed
    // but has no files, hence 404, while a "from" that cannot be read is the caller's error, hence
    // 400. An empty type leaves the Content-Type unchecked.
    struct {
        std::string path;
        int status;
        std::string type;  // the start of the Content-Type
    } cases[] = {
        {"/", 200, "text/html"},
        {std::string("/devices/") + kImei, 200, "text/html"},
        {"/assets/fleet.js", 200, "text/javascript"},
        {"/leaflet/leaflet.js", 200, "text/javascript"},
        {"/api/devices", 200, "application/json"},
        {std::string("/api/devices/") + kImei, 200, "application/json"},
        {std::string("/api/devices/") + kImei + "/positions", 200, "application/geo+json"},
        {"/api/devices/0350000000000008", 404, "application/json"},
        {"/devices/../../etc/passwd", 404, ""},
        {"/assets/../web_main.cpp", 404, ""},
        {"/assets/%2e%2e%2fCMakeLists.txt", 404, ""},
        {"/leaflet/leaflet.js.map", 404, ""},
        {"/api/devices/0350000000000007/positions?from=yesterday", 400, "application/json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        auto r = http.Get(c.path.c_str());
        expect_guarded(r, c.path);
        EXPECT_EQ(r->status, c.status);
        if (!c.type.empty()) {
            // rfind with position 0 matches at the start only, so a charset after the type is
            // accepted.
            EXPECT_EQ(r->get_header_value("Content-Type").rfind(c.type, 0), 0u) << r->get_header_value("Content-Type");
        }
    }

    auto devices = http.Get("/api/devices");
    ASSERT_TRUE(devices);
    EXPECT_NE(devices->body.find("\"lat\":44.600000,\"lon\":55.350000"), std::string::npos) << devices->body;
    // The tracker's text arrives as data that cannot read as markup.
    EXPECT_NE(devices->body.find("\\u003cimg src=x onerror=alert(1)\\u003e"), std::string::npos) << devices->body;
    // GeoJSON puts longitude first: the fix written as 44.5, 55.25 must come back as
    // [55.250000,44.500000]. Both fixes appear, oldest first.
    auto track = http.Get((std::string("/api/devices/") + kImei + "/positions?from=0").c_str());
    ASSERT_TRUE(track);
    EXPECT_NE(track->body.find("[[55.250000,44.500000],[55.350000,44.600000]]"), std::string::npos) << track->body;

    // No users file: no commands, whoever asks.
    httplib::Headers own = {{"Origin", web.base()}};
    // The Origin is the server's own, so the refusal can only be due to the absent users file.
    // "%23" is the "#" that ends the command.
    auto r = http.Post((std::string("/api/devices/") + kImei + "/commands").c_str(), own, "command=STATUS%23",
                       "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "{\"error\":\"sending commands needs a login: WEB_USERS_FILE is not set\"}");
    // A refusal must also leave nothing queued, which the status alone would not show.
    EXPECT_FALSE(tracker::file_exists(path(".command.txt")));
}

// The steps build on one another: no credentials, then HTTP Basic, then the form's session,
// commands under that session, and logout. The command file grows along the way, so its expected
// content depends on the order of the posts.
TEST_F(WebData, WithUsersEveryPageAndTheApiNeedALoginAndCommandsComeFromItsOwnPage)
{
    std::string users = webtest::users_file(dir_, {{"alice", "right horse"}});
    WebProcess web(dir_, {{"WEB_USERS_FILE", users}});
    httplib::Client http(web.base());
    const std::string commands = std::string("/api/devices/") + kImei + "/commands";

    // Nobody: pages send to the form, the API asks for credentials.
    for (const std::string &p : std::vector<std::string>{"/", std::string("/devices/") + kImei}) {
        auto r = http.Get(p.c_str());
        expect_guarded(r, p);
        EXPECT_EQ(r->status, 303) << p;
        EXPECT_EQ(r->get_header_value("Location"), "/login") << p;
    }
    for (const std::string &p : std::vector<std::string>{"/api/devices", "/api/events", "/api/config",
                                                         std::string("/api/devices/") + kImei + "/positions"}) {
        auto r = http.Get(p.c_str());
        expect_guarded(r, p);
        EXPECT_EQ(r->status, 401) << p;
        // "Battery" is in the status file written by SetUp; finding it here would mean that a
        // refusal gives away device data.
        EXPECT_EQ(r->body.find("Battery"), std::string::npos) << p;
    }
    // The form itself must open without a login, or the redirect above would lead nowhere.
    auto login_page = http.Get("/login");
    ASSERT_TRUE(login_page);
    EXPECT_EQ(login_page->status, 200);

    // HTTP Basic, and the slowing after a failure: the right password
    // waits its turn. The wait is counted in whole seconds from the
    // failure, so the right password sent at once can still come after it
    // (a failure late in its second, or a busy machine): a success clears
    // the count, and the pair is tried again until one falls inside.
    bool slowed = false;
    for (int attempt = 0; attempt < 5 && !slowed; attempt++) {
        http.set_basic_auth("alice", "wrong");
        // Repeated until the answer is 401, so that the right password below is tried straight
        // after a failure that was counted. A request without a response counts as not yet.
        ASSERT_TRUE(tracker::wait_until([&] {
            auto r = http.Get("/api/devices");
            return r && r->status == 401;
        }));
        http.set_basic_auth("alice", "right horse");
        auto early = http.Get("/api/devices");
        ASSERT_TRUE(early);
        if (early->status == 429) {
            slowed = true;
            EXPECT_EQ(early->get_header_value("Retry-After"), "1");
        } else {
            EXPECT_EQ(early->status, 200);
        }
    }
    EXPECT_TRUE(slowed) << "the right password never came within a failure's second";
    // Once the wait is over the same credentials must work. The client keeps them, and the Basic
    // command further down relies on that.
    ASSERT_TRUE(tracker::wait_until([&] {
        auto r = http.Get("/api/devices");
        return r && r->status == 200;
    }));

    // The form: a session cookie only scripts of no page can read.
    httplib::Client form(web.base());
    httplib::Headers own = {{"Origin", web.base()}};
    // In a form body "+" stands for a space, so this is the password "right horse" from the users
    // file.
    auto login = form.Post("/login", own, "name=alice&password=right+horse", "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    EXPECT_EQ(login->status, 303);
    EXPECT_EQ(login->get_header_value("Location"), "/");
    std::string cookie = login->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("; SameSite=Strict"), std::string::npos) << cookie;
    // Keeps the name=value pair before the first semicolon. The attributes after it are for the
    // browser and are not sent back in a Cookie header.
    std::string session = cookie.substr(0, cookie.find(';'));
    httplib::Headers with_cookie = {{"Cookie", session}};
    auto page = form.Get("/", with_cookie);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);

    // A command with the session: only from the page's own origin, and only
    // a line the server would send.
    httplib::Headers same = {{"Cookie", session}, {"Origin", web.base()}};
    // The session is valid in every case, so a refusal is never for want of a login. The first
    // three fail on where the request comes from: no Origin, a foreign one, and the right one
    // contradicted by Sec-Fetch-Site. The next four fail on the command: "%0A" is a line feed, 245
    // characters is one over the limit of 244, "%C3%A9" is two bytes outside ASCII, and the last
    // has no command field. Only the final two are queued.
    struct {
        httplib::Headers headers;
        std::string body;
        int status;
        std::string reply;
    } cases[] = {
        {with_cookie, "command=STATUS%23", 403, "{\"error\":\"the command does not come from a page of this server\"}"},
        {{{"Cookie", session}, {"Origin", "http://evil.example"}}, "command=STATUS%23", 403,
         "{\"error\":\"the command does not come from a page of this server\"}"},
        {{{"Cookie", session}, {"Origin", web.base()}, {"Sec-Fetch-Site", "cross-site"}}, "command=STATUS%23", 403,
         "{\"error\":\"the command does not come from a page of this server\"}"},
        {same, "command=A%0AB", 400, "{\"error\":\"the command must be one line\"}"},
        {same, "command=" + std::string(245, 'A'), 400, "{\"error\":\"the command is longer than 244 characters\"}"},
        {same, "command=caf%C3%A9", 400,
         "{\"error\":\"the command holds a character that is not printable ASCII\"}"},
        {same, "nothing=here", 400, "{\"error\":\"no command given\"}"},
        {same, "command=STATUS%23", 200, "{\"queued\":true}"},
        {same, "command=%3Cscript%3E%23", 200, "{\"queued\":true}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body);
        auto r = form.Post(commands.c_str(), c.headers, c.body, "application/x-www-form-urlencoded");
        expect_guarded(r, c.body);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.reply);
    }
    // Just the two accepted commands are there, in order and one to a line, so the refused ones
    // left no trace. The markup is stored as typed, not escaped.
    EXPECT_EQ(tracker::read_file(path(".command.txt")), "STATUS#\n<script>#\n");

    // A program with Basic credentials sends no Origin.
    auto basic = http.Post(commands.c_str(), "command=GMT,W,1,0%23", "application/x-www-form-urlencoded");
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->status, 200);
    // The new command is added after those already waiting and does not replace them.
    EXPECT_EQ(tracker::read_file(path(".command.txt")), "STATUS#\n<script>#\nGMT,W,1,0#\n");

    // Logging out ends the session.
    auto out = form.Post("/logout", same, "", "application/x-www-form-urlencoded");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 303);
    // The old cookie is sent again on purpose: the session must have ended on the server, not
    // merely been cleared from the browser.
    auto after = form.Get("/api/devices", with_cookie);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
}

// A second thread holds the event stream open and collects what arrives, while the test changes
// the device files and waits for the matching text.
TEST_F(WebData, AStoredLineReachesTheStreamAsTheDevicesRow)
{
    WebProcess web(dir_, {});
    std::mutex mutex;
    std::string received;
    // Set by the test's thread without the mutex and read in the reader's callback, hence atomic.
    std::atomic<bool> done{false};
    httplib::Client stream(web.base());
    stream.set_read_timeout(30, 0);
    std::thread reader([&] {
        stream.Get("/api/events", [&](const char *data, size_t n) {
            std::lock_guard<std::mutex> lock(mutex);
            received.append(data, n);
            // Returning false makes the client drop the stream, so that Get returns. This is
            // decided only when data arrives; setting the flag does not wake a silent stream.
            return !done.load();
        });
    });
    // Searches everything received so far, so an event split over several chunks is still found.
    // Text once seen stays seen, and each change below therefore uses coordinates that did not
    // occur before.
    auto seen = [&](const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        return received.find(text) != std::string::npos;
    };
    // The greeting shows that the stream is open. Appending earlier could let the change pass
    // before anyone was listening.
    ASSERT_TRUE(tracker::wait_until([&] { return seen("event: hello"); }));
    std::string line = webtest::fix_line(time(nullptr), -33.5, 151.25);
    int fd = open(path(".gps.txt").c_str(), O_WRONLY | O_APPEND);
    // The whole line goes to the end of the file in one write, as a stored fix would, and the
    // earlier fixes stay in place.
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
    EXPECT_TRUE(tracker::wait_until([&] { return seen("\"lat\":-33.500000,\"lon\":151.250000"); })) << received;
    // The closing bracket belongs to the text looked for: only the fixes file was touched, so the
    // position must be the sole change named.
    EXPECT_TRUE(seen("\"changed\":[\"position\"]"));
    // The fleet's list, kept between requests, holds what the events told:
    // the moved device, and a device whose first file has just appeared.
    httplib::Client http(web.base());
    auto before = http.Get("/api/devices");
    ASSERT_TRUE(before);
    EXPECT_NE(before->body.find("\"lat\":-33.500000,\"lon\":151.250000"), std::string::npos) << before->body;
    const std::string newcomer = "0350000000000009";
    // This device had no files when the server started, so it can be listed only if new files are
    // noticed while it runs.
    ASSERT_TRUE(tracker::write_file(dir_ + "/" + newcomer + ".gps.txt", webtest::fix_line(time(nullptr), 12.5, 7.25)));
    EXPECT_TRUE(tracker::wait_until([&] { return seen("\"imei\":\"" + newcomer + "\""); })) << received;
    auto after = http.Get("/api/devices");
    ASSERT_TRUE(after);
    EXPECT_NE(after->body.find("{\"imei\":\"" + newcomer + "\""), std::string::npos) << after->body;
    EXPECT_NE(after->body.find("\"lat\":12.500000,\"lon\":7.250000"), std::string::npos) << after->body;
    // The flag must be set before the last append. In the other order the reader could take that
    // event with the flag still false and go on waiting for another.
    done = true;
    // The next event ends the reader.
    fd = open(path(".gps.txt").c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
    // The reader uses the client, the buffer, the mutex and the flag by reference, so it has to
    // end before they go out of scope.
    reader.join();
}

} // namespace
