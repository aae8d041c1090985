// SPDX-License-Identifier: Apache-2.0
// The map page in a real browser: headless Chromium opens it from a file,
// the track is drawn on its screenshot, and the page asks for nothing.
#include "time_sift_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using nlohmann::json;

constexpr int kBrowserSeconds = 90;  // a page this small takes a few seconds

std::string find_chromium()
{
    for (const char *path : {"/usr/bin/chromium", "/usr/local/bin/chromium"}) {
        if (access(path, X_OK) == 0)
            return path;
    }
    return "";
}

// Opens url in headless Chromium with a fresh profile, saves a screenshot to
// png and the browser's network log to netlog. Chromium must not reach out
// for its own services either: every host name resolves to nothing, so no
// request leaves the machine, yet each one still shows in the log. Returns
// the browser's exit status, -1 when it had to be killed.
int open_in_chromium(const std::string &chromium, const scratch_dir &dir, const std::string &url,
                     const std::string &png, const std::string &netlog)
{
    static int runs = 0;
    std::string profile = dir.file("profile-" + std::to_string(++runs));
    std::vector<std::string> args = {chromium,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--hide-scrollbars",
                                     "--host-resolver-rules=MAP * ~NOTFOUND",
                                     "--user-data-dir=" + profile,
                                     "--window-size=1100,1000",
                                     "--screenshot=" + png,
                                     "--log-net-log=" + netlog,
                                     url};
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string log = dir.file("chromium.log");
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        setpgid(0, 0);  // its helper processes go with it
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    int status = 0;
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited++) {
        if (waited >= kBrowserSeconds * 10) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(100000);
    }
    kill(-pid, SIGKILL);  // helpers that outlived the browser
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Pixels of the screenshot within 12 of the colour in each channel.
long count_colour(const std::string &png, unsigned rgb)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, png.c_str()))
        return -1;
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return -1;
    int want[3] = {static_cast<int>(rgb >> 16), static_cast<int>(rgb >> 8 & 0xff), static_cast<int>(rgb & 0xff)};
    long n = 0;
    for (size_t i = 0; i + 2 < pixels.size(); i += 3)
        n += abs(pixels[i] - want[0]) <= 12 && abs(pixels[i + 1] - want[1]) <= 12 && abs(pixels[i + 2] - want[2]) <= 12;
    return n;
}

// URLs the page asked for: requests in the network log made on behalf of a
// document. The browser's own requests carry no origin ("not an origin").
std::vector<std::string> page_requests(const std::string &netlog)
{
    json log = json::parse(read_file(netlog));
    int start_job = log["constants"]["logEventTypes"]["URL_REQUEST_START_JOB"];
    std::vector<std::string> urls;
    for (const json &e : log["events"]) {
        if (e["type"] != start_job || !e.contains("params") || !e["params"].contains("url"))
            continue;
        const json &p = e["params"];
        if (p.value("initiator", "") != "not an origin")
            urls.push_back(p["url"]);
    }
    return urls;
}

TEST(TrackerExportPage, ChromiumDrawsTheTrackFromAFileAndMakesNoRequest)
{
    std::string chromium = find_chromium();
    if (chromium.empty())
        GTEST_SKIP() << "chromium is not installed: the map page is not opened in a browser here "
                        "(Debian package chromium; ./test installs it)";
    scratch_dir dir;
    std::string gps = dir.write("0123456789ABCDEF.gps.txt",
                                "2024-05-06T07:08:09Z,44.444443,55.555557,60,197,21,76\n"
                                "2024-05-06T07:08:39Z,44.445000,55.556000,61,197,21,76\n"
                                "2024-05-06T07:09:09Z,44.446000,55.558000,62,197,21,76\n"
                                "2024-05-06T07:30:00Z,44.450000,55.560000,63,197,21,76\n"
                                "2024-05-06T07:30:30Z,44.451000,55.562000,64,197,21,76\n");
    std::string events = dir.write("0123456789ABCDEF.event.txt",
                                   "2024-05-06T07:08:40Z,44.445000,55.556000,60,speeding\n");
    run_result r = run_program(TRACKER_EXPORT_PATH, dir, {"--format", "html", gps, events});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string page = dir.write("track.html", r.out);

    std::string shot = dir.file("track.png"), net = dir.file("track.json");
    ASSERT_EQ(open_in_chromium(chromium, dir, "file://" + page, shot, net), 0) << read_file(dir.file("chromium.log"));
    EXPECT_GT(count_colour(shot, 0xd81b60), 300) << "the track's colour, #d81b60";
    EXPECT_GT(count_colour(shot, 0xffb300), 30) << "the event marker's colour, #ffb300";
    EXPECT_EQ(page_requests(net), std::vector<std::string>{});

    // The same check on a page that does load something finds it, and a
    // page without the track has none of its colour: the checks can fail.
    std::string control = dir.write("control.html",
                                    "<!DOCTYPE html><html><body><p>control</p>"
                                    "<img src=\"http://control.invalid/x.png\"></body></html>");
    std::string control_shot = dir.file("control.png"), control_net = dir.file("control.json");
    ASSERT_EQ(open_in_chromium(chromium, dir, "file://" + control, control_shot, control_net), 0);
    EXPECT_EQ(count_colour(control_shot, 0xd81b60), 0);
    EXPECT_EQ(page_requests(control_net), std::vector<std::string>{"http://control.invalid/x.png"});
}

}  // namespace
