// SPDX-License-Identifier: Apache-2.0
#include "web_server.h"

#include "web_data.h"
#include "sift_stamp.h"
#include "web_json.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

// Who the request is from, worked out once before routing and read by the
// handler on the same thread.
struct request_login {
    std::string user;       // empty: nobody
    // Set only for a session cookie, which browsers attach by themselves; command() then insists
    // on an Origin header.
    bool by_cookie = false;
};
thread_local request_login t_login;

constexpr char kSessionCookie[] = "session";
// How long a quiet stream waits before it sends an idle line.
constexpr int kStreamWaitMs = 15000;
constexpr std::chrono::milliseconds kStreamBatch(100);
constexpr size_t kResponsesShown = 20;

int64_t now()
{
    return static_cast<int64_t>(time(nullptr));
}

void send_json(httplib::Response &res, int status, const std::string &body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &reason)
{
    // The reason goes through json_string because it may carry text from the system or from a
    // file.
    std::string body = "{\"error\":";
    json_string(body, reason);
    body += '}';
    send_json(res, status, body);
}

std::string cookie_token(const httplib::Request &req)
{
    std::string cookies = req.get_header_value("Cookie");
    std::string key = std::string(kSessionCookie) + "=";
    for (size_t at = 0; at < cookies.size();) {
        // In "a=1; session=..." the first round ends at the semicolon; this loop then moves past
        // it and the space to the next name.
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';'))
            at++;
        size_t end = cookies.find(';', at);
        if (end == std::string::npos)
            end = cookies.size();
        if (cookies.compare(at, key.size(), key) == 0) {
            std::string token = cookies.substr(at + key.size(), end - at - key.size());
            // A token of another length or alphabet is passed over, and the search goes on with
            // the next cookie of that name.
            if (token.size() == 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos)
                return token;
        }
        at = end;
    }
    return "";
}

// An Origin header, when the browser sent one, names this server; so does
// Sec-Fetch-Site. A form or a script of another site is refused by them.
bool from_own_page(const httplib::Request &req, bool origin_required)
{
    // Programs and older browsers send no such header, so its absence decides nothing. Any value
    // but same-origin is refused, same-site included.
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin")
        return false;
    // Without an Origin the caller decides: login accepts that, while logout and a command sent
    // with a session cookie do not.
    if (!req.has_header("Origin"))
        return !origin_required;
    std::string origin = req.get_header_value("Origin");
    std::string host = req.get_header_value("Host");
    // Both schemes are accepted, as a TLS proxy may stand in front and this server then sees plain
    // HTTP. The port is part of both headers and must match too.
    return !host.empty() && (origin == "http://" + host || origin == "https://" + host);
}

bool public_path(const std::string &path)
{
    // What the login form needs to show and work before anybody is logged in. A new file used by
    // that page must be added here, or its request is redirected to the form.
    return path == "/login" || path == "/assets/web.css" || path == "/assets/login.js";
}

// Basic credentials: the same check and the same slowing as the form.
std::string basic_login(web_app &app, const httplib::Request &req, int64_t &wait)
{
    std::string header = req.get_header_value("Authorization");
    if (header.rfind("Basic ", 0) != 0)
        return "";
    std::string pair;
    // Room for a name and a password of the greatest length and the colon between them.
    if (!base64_decode(header.substr(6), pair, 2 * kMaxCredential + 1))
        return "";
    // The first colon separates, so a password may contain colons itself: "ann:a:b" is the name
    // ann with the password a:b.
    size_t colon = pair.find(':');
    if (colon == std::string::npos)
        return "";
    // Asked before the password is checked: while an address has to wait, its tries cost no check
    // and are not counted as further failures. The caller gets the seconds through wait.
    wait = app.throttle.wait(req.remote_addr, now());
    if (wait > 0)
        return "";
    std::string name = pair.substr(0, colon);
    if (check_password(app.users, name, pair.substr(colon + 1))) {
        app.throttle.succeeded(req.remote_addr);
        return name;
    }
    app.throttle.failed(req.remote_addr, now());
    return "";
}

// Debian's cpp-httplib compresses with brotli when the browser takes it, at
// brotli's slowest setting: 20 seconds for the fleet's list of 10,000
// devices. gzip is quick and still shrinks JSON ten times over, so brotli
// is taken off what the request accepts before the library looks. The
// request is the library's own non-const object, handed over as const.
void no_brotli(const httplib::Request &req)
{
    auto &headers = const_cast<httplib::Headers &>(req.headers);
    auto it = headers.find("Accept-Encoding");
    // "gzip, deflate, br" becomes "gzip"; a list without gzip becomes empty.
    if (it != headers.end())
        it->second = it->second.find("gzip") != std::string::npos ? "gzip" : "";
}

// Runs before routing for each request. Unhandled lets the request go on to its route, Handled
// means the answer in res is complete. A session cookie is tried first, then Basic credentials,
// then whether the path is open to everybody.
httplib::Server::HandlerResponse check_login(web_app &app, const httplib::Request &req, httplib::Response &res)
{
    no_brotli(req);
    // Pool threads serve one request after another: without this reset, the previous request's
    // user would still be set.
    t_login = request_login();
    // Without a users file every request passes with an empty user; command() refuses by itself in
    // that case.
    if (app.users.empty())
        return httplib::Server::HandlerResponse::Unhandled;
    std::string token = cookie_token(req);
    if (!token.empty() && app.sessions.find(token, now(), t_login.user)) {
        t_login.by_cookie = true;
        return httplib::Server::HandlerResponse::Unhandled;
    }
    int64_t wait = 0;
    // Basic credentials open no session, so a program's password is checked on each request.
    t_login.user = basic_login(app, req, wait);
    if (!t_login.user.empty() || public_path(req.path))
        return httplib::Server::HandlerResponse::Unhandled;
    // A script needs a status it can act on, whereas a browser opening a page is sent to the form.
    if (req.path.rfind("/api/", 0) == 0) {
        if (wait > 0) {
            res.set_header("Retry-After", std::to_string(wait));
            send_error(res, 429, "too many failed logins from this address: try again in " + std::to_string(wait) +
                                     " s");
        } else {
            // Only programs are asked for Basic credentials: a browser
            // (it says where a request comes from) would stop the page for
            // a password dialog instead of going to the form.
            if (!req.has_header("Sec-Fetch-Mode"))
                res.set_header("WWW-Authenticate", "Basic realm=\"tracker_web\", charset=\"UTF-8\"");
            send_error(res, 401, "login needed");
        }
    } else {
        res.status = 303;
        res.set_header("Location", "/login");
    }
    return httplib::Server::HandlerResponse::Handled;
}

void serve_asset(web_app &app, const std::string &name, httplib::Response &res)
{
    // The name is a key into the map load_assets filled at the start, not a path on the disk; a
    // changed file shows only after a restart.
    auto it = app.assets.find(name);
    if (it == app.assets.end()) {
        res.status = 404;
        return;
    }
    res.set_content(it->second.body, it->second.type.c_str());
}

// A time from a query: Unix seconds, or the files' stamp form.
bool query_time(const httplib::Request &req, const char *key, uint64_t &value)
{
    // 0 stands for no limit, which is also what a missing or empty parameter gives.
    value = 0;
    if (!req.has_param(key))
        return true;
    std::string text = req.get_param_value(key);
    if (text.empty())
        return true;
    if (text.size() > 32)
        return false;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        // Up to 32 digits can exceed 64 bits; strtoull then returns the greatest value instead of
        // wrapping round.
        value = strtoull(text.c_str(), nullptr, 10);
        return true;
    }
    int64_t t = parse_date(text.c_str(), text.size());
    // The whole stamp is required, as in 2024-05-06T07:08:09Z: 20 characters with T at index 10
    // and Z at index 19. A time of 0 is refused because it would read as no limit.
    if (t <= 0 || text.size() != 20 || text[10] != 'T' || text[19] != 'Z')
        return false;
    value = static_cast<uint64_t>(t);
    return true;
}

void devices(web_app &app, httplib::Response &res)
{
    // One reading of the clock serves both the "now" field and the rows' freshness, so a page can
    // compare them.
    int64_t t = now();
    std::string body = "{\"now\":" + std::to_string(t) + ",\"devices\":[";
    // The rows are appended straight to the opened JSON text; on failure that partial text is
    // dropped.
    if (!app.fleet.rows(app.settings.data_dir, app.dir_fd, t, body)) {
        send_error(res, 500, "the data folder cannot be read");
        return;
    }
    body += "]}";
    send_json(res, 200, body);
}

void device(web_app &app, const std::string &imei, httplib::Response &res)
{
    fleet_row row;
    // This check comes first, so the command answers are read only for a device that has files.
    if (!read_device(app.dir_fd, imei, row)) {
        send_error(res, 404, "no such device");
        return;
    }
    std::string body = "{\"now\":" + std::to_string(now()) + ",\"row\":";
    row_json(body, row, false);
    body += ",\"responses\":[";
    std::vector<std::string> lines = recent_responses(app.dir_fd, imei, kResponsesShown);
    for (size_t i = 0; i < lines.size(); i++) {
        if (i > 0)
            body += ',';
        json_string(body, lines[i]);
    }
    body += "]}";
    send_json(res, 200, body);
}

void positions(web_app &app, const std::string &imei, const httplib::Request &req, httplib::Response &res)
{
    uint64_t from = 0, to = 0;
    // A time that cannot be understood is a 400, while a track that cannot be read or is too large
    // gets a 422 below, with read_track's reason.
    if (!query_time(req, "from", from) || !query_time(req, "to", to)) {
        send_error(res, 400, "from and to are Unix times or stamps such as 2024-05-06T07:08:09Z");
        return;
    }
    std::string body, why;
    if (!read_track(app.settings.data_dir, imei, from, to, body, why)) {
        send_error(res, 422, why);
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/geo+json");
}

void command(web_app &app, const std::string &imei, const httplib::Request &req, httplib::Response &res)
{
    // Checked here as well as in the page's configuration, since a request can be sent without
    // using the page.
    if (app.users.empty()) {
        send_error(res, 403, "sending commands needs a login: WEB_USERS_FILE is not set");
        return;
    }
    // A page's session needs its own origin; Basic credentials come from a
    // program, but a browser that sends them must be on this origin too.
    if (!from_own_page(req, t_login.by_cookie)) {
        send_error(res, 403, "the command does not come from a page of this server");
        return;
    }
    // Only the body is parsed: a command in the URL's query does not count.
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto it = form.find("command");
    if (it == form.end()) {
        send_error(res, 400, "no command given");
        return;
    }
    std::string why;
    if (!append_command(app.dir_fd, imei, it->second, why)) {
        // Depends on the exact text append_command gives for an unknown device; changing that text
        // turns the 404 into a 400.
        send_error(res, why == "no such device" ? 404 : 400, why);
        return;
    }
    // Says the line was appended to the command file, not that the device has received it. Answers
    // appear later among the responses.
    send_json(res, 200, "{\"queued\":true}");
}

void login(web_app &app, const httplib::Request &req, httplib::Response &res)
{
    // Each outcome is a redirect the browser follows with GET, so reloading the next page does not
    // send the password again.
    res.status = 303;
    // An absent Origin is accepted here, as not every client sends one with a form.
    if (!from_own_page(req, false)) {
        res.set_header("Location", "/login?failed=origin");
        return;
    }
    int64_t wait = app.throttle.wait(req.remote_addr, now());
    if (wait > 0) {
        res.set_header("Location", "/login?wait=" + std::to_string(wait));
        return;
    }
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    auto name = form.find("name");
    auto password = form.find("password");
    // A form with a missing field counts as a failed try as well. The order of the tests keeps the
    // iterators from being read at the end of the map.
    if (name == form.end() || password == form.end() ||
        !check_password(app.users, name->second, password->second)) {
        app.throttle.failed(req.remote_addr, now());
        res.set_header("Location", "/login?failed=1");
        return;
    }
    app.throttle.succeeded(req.remote_addr);
    std::string token = app.sessions.open(name->second, now());
    // HttpOnly keeps the token from scripts, and SameSite=Strict keeps it off requests that start
    // at other sites. With no Max-Age the cookie goes when the browser's session ends.
    std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; HttpOnly; SameSite=Strict";
    // Behind a TLS proxy the cookie is never to travel in the clear.
    if (req.get_header_value("X-Forwarded-Proto") == "https")
        cookie += "; Secure";
    res.set_header("Set-Cookie", cookie);
    res.set_header("Location", "/");
}

void logout(web_app &app, const httplib::Request &req, httplib::Response &res)
{
    res.status = 303;
    // Origin is required, so another site cannot log a user out. A refused request is still
    // redirected, with its session left open.
    if (from_own_page(req, true)) {
        std::string token = cookie_token(req);
        // The session is closed on the server too, so a copy of the cookie stops working.
        if (!token.empty())
            app.sessions.close(token);
        // Name and path must be those the login used, or the browser would keep the old cookie;
        // Max-Age=0 removes it.
        res.set_header("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    }
    res.set_header("Location", app.users.empty() ? "/" : "/login");
}

void config(web_app &app, httplib::Response &res)
{
    std::string body = "{\"tile_url\":";
    json_string(body, app.settings.tile_url);
    body += ",\"commands\":";
    // Commands and logins depend on the same condition, as commands are refused without users.
    body += app.users.empty() ? "false" : "true";
    body += ",\"logins\":";
    body += app.users.empty() ? "false" : "true";
    body += ",\"user\":";
    json_string(body, t_login.user);
    body += ",\"silent_after\":" + std::to_string(app.settings.silent_after);
    body += ",\"now\":" + std::to_string(now()) + "}";
    send_json(res, 200, body);
}

void events(web_app &app, httplib::Response &res)
{
    // The place taken here is given back by the releaser at the end, which runs when the response
    // is done. A return added between the two would lose the place for good.
    if (!app.hub.join()) {
        send_error(res, 503, "too many live streams open");
        return;
    }
    // Taken before hello is sent, so events published while the page loads its first data are
    // still delivered. The state is shared because the library calls the provider again and again,
    // and may copy it.
    auto cursor = std::make_shared<uint64_t>(app.hub.latest());
    auto first = std::make_shared<bool>(true);
    // Starts at the clock's epoch, so the first call does not sleep.
    auto last_write = std::make_shared<std::chrono::steady_clock::time_point>();
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [&app, cursor, first, last_write](size_t, httplib::DataSink &sink) {
            // A stream writes at most every kStreamBatch: under a fleet's
            // reports that makes a few large writes rather than one per
            // event, and wakes its thread that much less often.
            std::this_thread::sleep_until(*last_write + kStreamBatch);
            std::string out;
            if (*first) {
                // Tells the page the stream is open, and how soon to come
                // back should it break.
                out = "retry: 2000\nevent: hello\ndata: {}\n\n";
                *first = false;
            } else if (!app.hub.take(*cursor, out, kStreamWaitMs)) {
                // The hub has stopped: returning false ends the stream and frees its thread.
                return false;
            }
            // take() timed out with nothing new. A line starting with a colon is a comment in the
            // event stream, which the browser ignores.
            if (out.empty())
                out = ": idle\n\n";  // keeps proxies from closing a quiet stream
            *last_write = std::chrono::steady_clock::now();
            return sink.write(out.data(), out.size());
        },
        [&app](bool) { app.hub.leave(); });
}

const char *type_of(const std::string &name)
{
    // The length is tested first, so a name shorter than the suffix is not compared from before
    // its beginning.
    auto ends = [&](const char *suffix) {
        size_t n = strlen(suffix);
        return name.size() >= n && name.compare(name.size() - n, n, suffix) == 0;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    // All answers carry nosniff, so a browser would not run a script served as this type: a new
    // kind of asset needs its own case above.
    return "application/octet-stream";
}

bool read_whole(const std::string &path, std::string &body)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    // An empty file sets the stream's fail bit but still gives an empty body and true.
    s << in.rdbuf();
    body = s.str();
    return true;
}

} // namespace

// Each character adds six bits, and a byte is taken from the top whenever eight are there. "TWFu"
// is 19, 22, 5, 46: after 22 there are 12 bits, 1238 >> 4 is 77 or M, and a and n follow with 2
// and 0 bits left over. On false, out may hold the part decoded so far.
bool base64_decode(const std::string &in, std::string &out, size_t max)
{
    out.clear();
    unsigned value = 0;
    int bits = 0;
    size_t i = 0;
    for (; i < in.size() && in[i] != '='; i++) {
        char c = in[i];
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            return false;
        // At most 12 bits are ever waiting, so masking to 24 loses nothing still needed.
        value = (value << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Tested before appending, so exactly max bytes are accepted and one more is refused.
            if (out.size() >= max)
                return false;
            out += static_cast<char>((value >> bits) & 0xFF);
        }
    }
    // After the first equals sign only more of them may follow. Their number is not checked, so
    // text without padding decodes too.
    for (; i < in.size(); i++)
        if (in[i] != '=')
            return false;
    return true;
}

bool load_assets(web_app &app, std::string &error_line)
{
    // Only names listed here or in the Leaflet loop below are read and served; a new page file
    // must be added.
    static const char *const kOwn[] = {"fleet.html", "device.html", "login.html", "web.css",
                                       "common.js",  "fleet.js",    "device.js",  "login.js"};
    auto load = [&](const std::string &dir, const char *name, const char *prefix, const char *hint) {
        std::string path = dir + "/" + name;
        web_asset a;
        if (!read_whole(path, a.body)) {
            error_line = "tracker_web: " + path + ": " + strerror(errno) + hint + "\n";
            return false;
        }
        a.type = type_of(name);
        // The key is the URL path, such as /assets/web.css, so the routes can look up req.path
        // unchanged.
        app.assets[prefix + std::string(name)] = std::move(a);
        return true;
    };
    for (const char *name : kOwn)
        if (!load(app.settings.assets_dir, name, "/assets/", ""))
            return false;
    for (const char *name : {"leaflet.js", "leaflet.css"})
        if (!load(app.settings.leaflet_dir, name, "/leaflet/", " (Debian: libjs-leaflet)"))
            return false;
    return true;
}

std::string content_security_policy(const web_settings &s)
{
    // Map tiles are the only content taken from elsewhere, and only when a tile server is set.
    std::string img = "img-src 'self' data:";
    if (!s.tile_origin.empty())
        img += " " + s.tile_origin;
    // Starts from nothing and opens each kind separately. Inline scripts and styles stay blocked,
    // so the pages must keep theirs in files; connect-src covers both the API calls and the live
    // stream.
    return "default-src 'none'; script-src 'self'; style-src 'self'; " + img +
           "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
}

void install_routes(httplib::Server &server, web_app &app)
{
    // Referrer-Policy same-origin, not no-referrer: under no-referrer a
    // browser sends "Origin: null" with a form, and the login's origin check
    // would refuse every one.
    server.set_default_headers({{"Content-Security-Policy", content_security_policy(app.settings)},
                                {"X-Content-Type-Options", "nosniff"},
                                {"Referrer-Policy", "same-origin"},
                                {"X-Frame-Options", "DENY"}});
    server.set_pre_routing_handler(
        [&app](const httplib::Request &req, httplib::Response &res) { return check_login(app, req, res); });

    // Makes a handler for a fixed page. It keeps only the pointer to the name, so the name must be
    // a literal or otherwise outlive the server.
    auto page = [&app](const char *name) {
        return [&app, name](const httplib::Request &, httplib::Response &res) { serve_asset(app, name, res); };
    };
    server.Get("/", page("/assets/fleet.html"));
    // The same page is served for any well-formed IMEI; whether the device exists shows only when
    // the page asks the API.
    server.Get("/devices/([0-9A-F]{16})", page("/assets/device.html"));
    server.Get("/login", page("/assets/login.html"));
    // Matches scripts and styles only, so the HTML files are reached through their page routes and
    // not under /assets/.
    server.Get("/assets/([a-z]+\\.(js|css))", [&app](const httplib::Request &req, httplib::Response &res) {
        serve_asset(app, req.path, res);
    });
    server.Get("/leaflet/(leaflet\\.(js|css))", [&app](const httplib::Request &req, httplib::Response &res) {
        serve_asset(app, req.path, res);
    });
    server.Post("/login", [&app](const httplib::Request &req, httplib::Response &res) { login(app, req, res); });
    server.Post("/logout", [&app](const httplib::Request &req, httplib::Response &res) { logout(app, req, res); });

    server.Get("/api/config", [&app](const httplib::Request &, httplib::Response &res) { config(app, res); });
    server.Get("/api/devices", [&app](const httplib::Request &, httplib::Response &res) { devices(app, res); });
    // The pattern must match the whole path, so a handler gets exactly 16 digits or capital
    // letters A to F, the form the device's file names begin with.
    server.Get("/api/devices/([0-9A-F]{16})", [&app](const httplib::Request &req, httplib::Response &res) {
        device(app, req.matches[1], res);
    });
    server.Get("/api/devices/([0-9A-F]{16})/positions",
               [&app](const httplib::Request &req, httplib::Response &res) {
                   positions(app, req.matches[1], req, res);
               });
    server.Post("/api/devices/([0-9A-F]{16})/commands",
                [&app](const httplib::Request &req, httplib::Response &res) {
                    command(app, req.matches[1], req, res);
                });
    server.Get("/api/events", [&app](const httplib::Request &, httplib::Response &res) { events(app, res); });
    server.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
        // A body already there, such as send_error's reason, is kept. The text below is for errors
        // the library raises itself, such as an unknown path or a body that is too large.
        if (!res.body.empty())
            return;
        if (req.path.rfind("/api/", 0) == 0) {
            std::string reason = res.status == 404 ? "not found" : "refused";
            std::string body = "{\"error\":\"" + reason + "\"}";
            res.set_content(body, "application/json");
        } else {
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
        }
    });
}
