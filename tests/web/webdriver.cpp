// SPDX-License-Identifier: Apache-2.0
#include "webdriver.h"

#include "web_server.h"

#include "server_process.h"

#include <httplib.h>
#include <png.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace webtest {

namespace {

// Drives headless Chromium through chromedriver's HTTP interface and measures colours in the
// screenshots. The constructor forks chromedriver on a free port, waits until it is ready and
// opens a session; on failure session_ stays empty and error_ says why. The page methods all go
// through call, which returns the reply's value or an object with an "error" key. The destructor
// ends the session first, while chromedriver can still answer, and then its process group.
constexpr char kElementKey[] = "element-6066-11e4-a52e-4f735466cecf";

// Returns the first path that can be executed, so the order is the preference, or an empty string
// when there is none.
std::string first_present(std::initializer_list<const char *> paths)
{
    for (const char *p : paths)
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

} // namespace

std::string find_chromedriver()
{
    return first_present({"/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver"});
}

std::string find_chromium()
{
    return first_present({"/usr/bin/chromium", "/usr/lib/chromium/chromium"});
}

browser::browser(const std::string &profile_dir)
{
    int port = tracker::free_port();
    std::string log = profile_dir + "/chromedriver.log";
    driver_ = fork();
    if (driver_ == 0) {
        setpgid(0, 0);  // the browser and its helpers go with it
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::string port_arg = "--port=" + std::to_string(port);
        std::string driver = find_chromedriver();
        execl(driver.c_str(), driver.c_str(), port_arg.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl failed. _exit skips the exit handlers and the buffered output that
        // the child inherited from the test.
        _exit(127);
    }
    // Parent and child both set the group, so it exists whichever runs first and the destructor
    // can signal it.
    setpgid(driver_, driver_);
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    http_->set_read_timeout(60, 0);
    bool up = tracker::wait_until([&] {
        // The result is empty while nothing listens yet, so it is tested before the status and
        // body are touched.
        auto r = http_->Get("/status");
        return r && r->status == 200 && nlohmann::json::parse(r->body)["value"]["ready"] == true;
    });
    if (!up) {
        error_ = "chromedriver did not come up";
        return;
    }
    nlohmann::json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"goog:chromeOptions",
             {{"binary", find_chromium()},
              {"args",
               {"--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--hide-scrollbars", "--window-size=1280,800", "--user-data-dir=" + profile_dir + "/profile"}}}}}}}}};
    nlohmann::json r = call("POST", "/session", caps);
    if (r.contains("sessionId"))
        session_ = r["sessionId"];
    else
        error_ = "no session: " + r.dump();
}

browser::~browser()
{
    if (!session_.empty())
        call("DELETE", "/session/" + session_);
    // A failed fork leaves -1 here, which negated would signal process 1, so only a real child
    // gets through.
    if (driver_ > 0) {
        kill(-driver_, SIGTERM);
        int status;
        // Allows up to 50 waits of 0.1 seconds, about 5 seconds, for a clean end; the SIGKILL then
        // catches helpers left in the group.
        for (int i = 0; i < 50 && waitpid(driver_, &status, WNOHANG) == 0; i++)
            usleep(100000);
        kill(-driver_, SIGKILL);
        waitpid(driver_, &status, 0);
    }
}

nlohmann::json browser::call(const char *method, const std::string &path, const nlohmann::json &body)
{
    std::string text = body.is_null() ? "{}" : body.dump();
    httplib::Result r = std::string(method) == "GET"      ? http_->Get(path.c_str())
                        : std::string(method) == "DELETE" ? http_->Delete(path.c_str())
                                                          : http_->Post(path.c_str(), text, "application/json");
    if (!r)
        return {{"error", "no answer from chromedriver"}};
    // Parsing without exceptions turns a malformed reply into a discarded value, which becomes an
    // error object below.
    nlohmann::json j = nlohmann::json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.contains("value"))
        return {{"error", r->body}};
    return j["value"];
}

void browser::go(const std::string &url)
{
    call("POST", "/session/" + session_ + "/url", {{"url", url}});
}

std::string browser::url()
{
    nlohmann::json v = call("GET", "/session/" + session_ + "/url");
    return v.is_string() ? v.get<std::string>() : "";
}

nlohmann::json browser::run(const std::string &script)
{
    // WebDriver runs the script as a function body, so it must use "return" to hand a value back.
    return call("POST", "/session/" + session_ + "/execute/sync",
                {{"script", script}, {"args", nlohmann::json::array()}});
}

std::string browser::element(const std::string &selector)
{
    nlohmann::json v =
        call("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", selector}});
    // The WebDriver standard fixes this key for element references. An error object lacks it, so a
    // selector that matches nothing gives an empty id.
    return v.contains(kElementKey) ? v[kElementKey].get<std::string>() : "";
}

void browser::type(const std::string &selector, const std::string &text)
{
    // The element is looked up anew on each call, so no id is kept across page changes.
    call("POST", "/session/" + session_ + "/element/" + element(selector) + "/value", {{"text", text}});
}

void browser::click(const std::string &selector)
{
    call("POST", "/session/" + session_ + "/element/" + element(selector) + "/click", nlohmann::json::object());
}

std::string browser::screenshot()
{
    nlohmann::json v = call("GET", "/session/" + session_ + "/screenshot");
    std::string png;
    // A screenshot of a whole page is a few hundred kilobytes.
    if (!v.is_string() || !base64_decode(v.get<std::string>(), png, 64u << 20))
        return "";
    return png;
}

// Counts the pixels within 12 of rgb in each channel, and the distinct colours, in a rectangle
// that is clipped to the image. read is set only after the whole image is decoded, which tells an
// unreadable image from one without the colour.
colour_count count_colours(const std::string &png, int x, int y, int w, int h, unsigned rgb)
{
    colour_count c;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return c;
    // Asking for RGB makes libpng convert whatever the file holds to 3 bytes a pixel, which the
    // indexing below relies on.
    image.format = PNG_FORMAT_RGB;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr))
        return c;
    c.read = true;
    std::set<unsigned> seen;
    // For example, 0xff8000 splits into 255, 128 and 0.
    int want[3] = {static_cast<int>(rgb >> 16 & 255), static_cast<int>(rgb >> 8 & 255), static_cast<int>(rgb & 255)};
    for (int row = std::max(0, y); row < std::min<int>(image.height, y + h); row++)
        for (int col = std::max(0, x); col < std::min<int>(image.width, x + w); col++) {
            // In an image 1280 wide, row 2 and column 5 start at byte (2 * 1280 + 5) * 3 = 7695.
            const unsigned char *p = &pixels[(static_cast<size_t>(row) * image.width + col) * 3];
            seen.insert(unsigned(p[0]) << 16 | unsigned(p[1]) << 8 | p[2]);
            if (std::abs(p[0] - want[0]) <= 12 && std::abs(p[1] - want[1]) <= 12 && std::abs(p[2] - want[2]) <= 12)
                c.near++;
        }
    c.distinct = seen.size();
    return c;
}

} // namespace webtest
