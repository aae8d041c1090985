// SPDX-License-Identifier: Apache-2.0
#include "web_kit.h"

#include "files.h"

#include <crypt.h>
#include <cstdio>
#include <ctime>

namespace webtest {

// Starts tracker_web for a test and makes the input it reads. The constructor picks a free port,
// lays the caller's settings over its own defaults, starts the process and, when asked, blocks
// until the serving line appears on stdout. users_file writes real password hashes into a folder
// that must already exist, while fix_line only builds text.
WebProcess::WebProcess(const std::string &data_dir, std::vector<std::pair<std::string, std::string>> env, bool wait)
    : port_(tracker::free_port())
{
    tracker::ServerOptions o;
    o.with_binary(TRACKER_WEB_PATH).on_real_clock().not_waiting();
    // The caller's settings replace the kit's.
    std::vector<std::pair<std::string, std::string>> defaults = {
        {"WEB_LISTEN", "127.0.0.1:" + std::to_string(port_)},
        {"WEB_DATA_DIR", data_dir},
        {"WEB_ASSETS_DIR", WEB_ASSETS_DIR}};
    for (auto &[k, v] : defaults) {
        bool given = false;
        for (auto &e : env)
            given = given || e.first == k;
        if (!given)
            o.with_env(k, v);
    }
    for (auto &[k, v] : env)
        o.with_env(k, v);
    process_ = std::make_unique<tracker::ServerProcess>(o);
    if (wait)
        process_->wait_for_stdout("tracker_web: serving ");
}

std::string users_file(const std::string &dir, const std::vector<std::pair<std::string, std::string>> &users)
{
    std::string text;
    for (const auto &[name, password] : users) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        // A null random source lets libcrypt draw the salt itself, so equal passwords still get
        // different hashes; the count 0 takes the method's default cost.
        crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt);
        crypt_data data = {};
        text += name + ":" + crypt_r(password.c_str(), salt, &data) + "\n";
    }
    std::string path = dir + "/users";
    tracker::write_file(path, text);
    return path;
}

std::string fix_line(int64_t t, double lat, double lon)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    gmtime_r(&tt, &tm);
    char line[128];
    // tm_year counts from 1900 and tm_mon from 0, so t = 0 prints 1970-01-01T00:00:00Z.
    snprintf(line, sizeof line, "%04d-%02d-%02dT%02d:%02d:%02dZ,%.6f,%.6f,60,197,21,76\n", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, lat, lon);
    return line;
}

} // namespace webtest
