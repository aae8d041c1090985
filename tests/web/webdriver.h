// SPDX-License-Identifier: Apache-2.0
// Headless Chromium driven through chromedriver's WebDriver protocol: JSON
// over HTTP, one session per object.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <sys/types.h>

namespace httplib {
class Client;
}

namespace webtest {

// Where the programs are; empty when not installed.
std::string find_chromedriver();
std::string find_chromium();

class browser {
public:
    // Starts chromedriver and a session of headless Chromium with a fresh
    // profile in profile_dir. ok() tells whether both came up; error() why not.
    browser(const std::string &profile_dir);
    ~browser();
    bool ok() const { return !session_.empty(); }
    const std::string &error() const { return error_; }

    void go(const std::string &url);
    std::string url();
    // Runs script in the page (a function body: "return ...") and gives its value.
    nlohmann::json run(const std::string &script);
    // Types text into the element the CSS selector finds, as a user would.
    void type(const std::string &selector, const std::string &text);
    void click(const std::string &selector);
    // A PNG of the window.
    std::string screenshot();

private:
    nlohmann::json call(const char *method, const std::string &path, const nlohmann::json &body = nullptr);
    std::string element(const std::string &selector);
    pid_t driver_ = -1;
    std::unique_ptr<httplib::Client> http_;
    std::string session_;
    std::string error_;
};

// Counts, in a PNG, the distinct colours within a rectangle and the pixels
// within 12 of rgb in each channel there.
struct colour_count {
    size_t distinct = 0;
    long near = 0;
    bool read = false;
};
colour_count count_colours(const std::string &png, int x, int y, int w, int h, unsigned rgb);

} // namespace webtest
