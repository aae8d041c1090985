// SPDX-License-Identifier: Apache-2.0
// The pages in headless Chromium, against a real tracker_server fed by
// tracker_sim: the fleet listed and moving live, a command typed in a
// device's page answered by the simulated tracker, a tracker's markup shown
// as text, and the login in front of it all. Screenshots of both pages are
// kept for CI and checked for a drawn map.
#include "files.h"
#include "web_kit.h"
#include "webdriver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <cstdio>

using tracker::ServerOptions;
using tracker::ServerProcess;
using webtest::WebProcess;

namespace {

constexpr int kTrackers = 3;
constexpr char kFirst[] = "0350000000000000";
constexpr char kSecond[] = "0350000000000001";

class WebBrowser : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (webtest::find_chromedriver().empty() || webtest::find_chromium().empty())
            return;
        char tmpl[] = "/tmp/web_browser_test.XXXXXX";
        scratch_ = new std::string(mkdtemp(tmpl));
        server_ = new ServerProcess(ServerOptions().on_real_clock());
        sim_ = new ServerProcess(ServerOptions()
                                     .with_binary(TRACKER_SIM_PATH)
                                     .with_args({"--port", std::to_string(server_->port()), "--trackers",
                                                 std::to_string(kTrackers), "--interval", "1"})
                                     .not_waiting()
                                     .on_real_clock());
        std::string users = webtest::users_file(*scratch_, {{"alice", "right horse"}});
        web_ = new WebProcess(server_->dir(), {{"WEB_USERS_FILE", users}});
        browser_ = new webtest::browser(*scratch_);
    }
    static void TearDownTestSuite()
    {
        delete browser_;
        delete web_;
        delete sim_;
        delete server_;
        if (scratch_)
            std::filesystem::remove_all(*scratch_);
        delete scratch_;
    }
    void SetUp() override
    {
        if (browser_ == nullptr) {
            if (getenv("TEST_NO_SKIPS"))
                FAIL() << "chromium or chromedriver is not installed (Debian: chromium chromium-driver)";
            GTEST_SKIP() << "chromium or chromedriver is not installed (Debian: chromium chromium-driver; ./test "
                            "installs them)";
        }
        ASSERT_TRUE(browser_->ok()) << browser_->error() << tracker::read_file(*scratch_ + "/chromedriver.log");
        ASSERT_TRUE(logged_in_ || log_in());
    }

    // Through the form, as a person would; what the pages and the API say
    // before it is checked on the way.
    bool log_in()
    {
        browser_->go(web_->base() + "/");
        EXPECT_TRUE(wait([] { return browser_->url().find("/login") != std::string::npos; })) << browser_->url();
        EXPECT_EQ(status_of("/api/devices"), 401);
        browser_->type("input[name=name]", "alice");
        browser_->type("input[name=password]", "right horse");
        browser_->click("button[type=submit]");
        if (!wait([] { return browser_->url() == web_->base() + "/"; })) {
            ADD_FAILURE() << "after the login: " << browser_->url() << " " << text_of("#message");
            return false;
        }
        EXPECT_EQ(status_of("/api/devices"), 200);
        logged_in_ = true;
        return true;
    }

    // The status of a request the page itself makes, cookie and all.
    static int status_of(const std::string &path)
    {
        nlohmann::json v = browser_->run("var x = new XMLHttpRequest(); x.open('GET', '" + path +
                                         "', false); x.send(); return x.status;");
        return v.is_number() ? v.get<int>() : -1;
    }

    template <typename Check>
    static bool wait(Check check)
    {
        return tracker::wait_until(check);
    }

    static std::string text_of(const std::string &selector)
    {
        nlohmann::json v = browser_->run("var e = document.querySelector('" + selector +
                                         "'); return e ? e.textContent : null;");
        return v.is_string() ? v.get<std::string>() : "";
    }

    // Saves the screenshot where CI keeps artifacts, and checks the map
    // area: a drawn map has its background, the graticule and the marks in
    // it, where a blank or failed one has one colour or two.
    static void keep_screenshot(const std::string &name, unsigned mark_colour)
    {
        std::string png = browser_->screenshot();
        std::filesystem::create_directories(ARTIFACTS_DIR);
        std::string path = std::string(ARTIFACTS_DIR) + "/" + name;
        ASSERT_TRUE(tracker::write_file(path, png)) << path;
        nlohmann::json r = browser_->run(
            "var r = document.getElementById('map').getBoundingClientRect(); return [r.x, r.y, r.width, r.height];");
        ASSERT_TRUE(r.is_array()) << r.dump();
        webtest::colour_count c = webtest::count_colours(png, r[0].get<int>(), r[1].get<int>(), r[2].get<int>(),
                                                         r[3].get<int>(), mark_colour);
        ASSERT_TRUE(c.read) << path;
        EXPECT_GE(c.distinct, 4u) << path;
        EXPECT_GT(c.near, 20) << path << ": the marks' colour";
        // The plain background with its graticule.
        webtest::colour_count background = webtest::count_colours(png, r[0].get<int>(), r[1].get<int>(),
                                                                  r[2].get<int>(), r[3].get<int>(), 0xeef2f5);
        EXPECT_GT(background.near, 1000) << path;
        webtest::colour_count graticule = webtest::count_colours(png, r[0].get<int>(), r[1].get<int>(),
                                                                 r[2].get<int>(), r[3].get<int>(), 0xb8c0c9);
        EXPECT_GT(graticule.near, 50) << path << ": the graticule";
    }

    static std::string *scratch_;
    static ServerProcess *server_;
    static ServerProcess *sim_;
    static WebProcess *web_;
    static webtest::browser *browser_;
    static bool logged_in_;
};

std::string *WebBrowser::scratch_ = nullptr;
ServerProcess *WebBrowser::server_ = nullptr;
ServerProcess *WebBrowser::sim_ = nullptr;
WebProcess *WebBrowser::web_ = nullptr;
webtest::browser *WebBrowser::browser_ = nullptr;
bool WebBrowser::logged_in_ = false;

TEST_F(WebBrowser, FleetListsEveryTrackerAndMovesWithItsReportsWithoutAReload)
{
    browser_->go(web_->base() + "/");
    ASSERT_TRUE(wait([] { return text_of("#online-count") == std::to_string(kTrackers) + " of 3 online"; }))
        << text_of("#online-count");
    nlohmann::json imeis = browser_->run(
        "return Array.from(document.querySelectorAll('#devices tbody tr[data-imei]')).map(r => r.dataset.imei).sort();");
    EXPECT_EQ(imeis, nlohmann::json({"0350000000000000", "0350000000000001", "0350000000000002"}));

    // Marks the page: a reload would lose the mark.
    browser_->run("window.sameDocument = true; return null;");
    std::string row_script = std::string("return document.querySelector('#devices tr[data-imei=\"") + kSecond +
                             "\"] td:nth-child(7)').textContent;";
    std::string marker_script = std::string("return window.fleetView.markerOf('") + kSecond + "');";
    nlohmann::json marker_before = browser_->run(marker_script);
    std::string row_before = browser_->run(row_script).get<std::string>();
    ASSERT_TRUE(marker_before.is_array()) << marker_before.dump();
    ASSERT_TRUE(wait([&] {
        return browser_->run(marker_script) != marker_before && browser_->run(row_script) != row_before;
    }));
    EXPECT_EQ(browser_->run("return window.sameDocument === true;"), true);

    // What moved them is a line the server stored.
    std::string row = browser_->run(row_script).get<std::string>();
    nlohmann::json marker = browser_->run(marker_script);
    std::string stored = server_->read_file(std::string(kSecond) + ".gps.txt");
    EXPECT_NE(stored.find("Z," + row + ","), std::string::npos) << row;
    double lat = 0, lon = 0;
    ASSERT_EQ(sscanf(row.c_str(), "%lf,%lf", &lat, &lon), 2) << row;
    EXPECT_NEAR(marker[0].get<double>(), lat, 1e-9);
    EXPECT_NEAR(marker[1].get<double>(), lon, 1e-9);

    keep_screenshot("web_fleet.png", 0x1a7f37);
}

TEST_F(WebBrowser, ACommandTypedInTheDevicePageIsAnsweredAndMarkupStaysText)
{
    browser_->go(web_->base() + "/devices/" + kFirst);
    ASSERT_TRUE(wait([] { return text_of("body[data-loaded] #imei") == kFirst; }));
    ASSERT_TRUE(wait([] { return text_of("#track-info").find(" positions") != std::string::npos; }));
    // The tracker answers by echoing the command: its markup comes back.
    const std::string command = "NOTE,<script>document.title='owned'</script><b>bold</b>#";
    browser_->type("#command-text", command);
    browser_->click("#command button[type=submit]");
    ASSERT_TRUE(wait([] { return text_of("#command-result").rfind("Queued: ", 0) == 0; })) << text_of("#command-result");
    ASSERT_TRUE(wait([&] { return text_of("#responses").find(command + " unknown command") != std::string::npos; }))
        << text_of("#responses");
    EXPECT_EQ(browser_->run("return document.querySelectorAll('#responses script, #responses b').length;"), 0);
    EXPECT_EQ(browser_->run("return document.title;"), kFirst);
    EXPECT_NE(server_->read_file(std::string(kFirst) + ".command-output.txt").find(command + " unknown command\n"),
              std::string::npos);

    // A line the server would not send is refused with the reason shown.
    browser_->type("#command-text", std::string(250, 'A'));
    browser_->run("document.getElementById('command-text').removeAttribute('maxlength');"
                  "document.getElementById('command-text').value = 'A'.repeat(250); return null;");
    browser_->click("#command button[type=submit]");
    EXPECT_TRUE(wait([] {
        return text_of("#command-result") == "Refused: the command is longer than 244 characters";
    })) << text_of("#command-result");

    keep_screenshot("web_device.png", 0x1d4ed8);
}

} // namespace
