// SPDX-License-Identifier: Apache-2.0
#include "web_settings.h"

#include "fleet.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

namespace {

// Turns the WEB_ environment variables into a web_settings and refuses bad values before they are
// used. load_settings drives the rest: it hands the listen address to parse_listen and the tile
// URL to tile_origin, and stops at the first refusal with a line to print. An unset variable reads
// as an empty string here, so unset and empty are treated alike. is_loopback stands apart and
// judges a host text without resolving it.
const char *env(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "";
}

bool host_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

} // namespace

// Finds the colon before the port first, then checks the port the same way for both address forms.
// On false, host may already have been overwritten.
bool parse_listen(const std::string &text, std::string &host, int &port)
{
    size_t colon;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        // For [::1]:8080 the bracket closes at 4, so this takes the three characters ::1 and the
        // port's colon is at 5.
        host = text.substr(1, close - 1);
        in6_addr a6;
        if (inet_pton(AF_INET6, host.c_str(), &a6) != 1)
            return false;
        colon = close + 1;
    } else {
        // An IPv6 address without brackets is refused below: the last colon is split off, and
        // host_char rejects those left in the host.
        colon = text.rfind(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        host = text.substr(0, colon);
        for (char c : host)
            if (!host_char(c))
                return false;
    }
    std::string digits = text.substr(colon + 1);
    // Five digits at most keep atoi within int; 99999 still gets that far and fails the range
    // check.
    if (digits.empty() || digits.size() > 5)
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    port = atoi(digits.c_str());
    return port >= 1 && port <= 65535;
}

bool is_loopback(const std::string &host)
{
    if (host == "localhost")
        return true;
    in_addr a4;
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1)
        return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6;
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&a6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
    }
    return false;
}

bool tile_origin(const std::string &url, std::string &origin)
{
    std::string scheme;
    if (url.rfind("https://", 0) == 0)
        scheme = "https://";
    else if (url.rfind("http://", 0) == 0)
        scheme = "http://";
    else
        return false;
    size_t start = scheme.size();
    size_t end = url.find('/', start);
    if (end == std::string::npos)
        return false;
    std::string host = url.substr(start, end - start);
    // Leaflet's {s} stands for one of several subdomains: the policy names
    // them all with a wildcard.
    if (host.rfind("{s}.", 0) == 0)
        host = "*." + host.substr(4);
    // The wildcard's star is not a host character, so checking starts after it.
    size_t check_from = host.rfind("*.", 0) == 0 ? 2 : 0;
    size_t colon = host.find(':');
    if (host.size() <= check_from || colon == check_from)
        return false;
    for (size_t i = check_from; i < host.size(); i++) {
        char c = host[i];
        // Past the colon only port digits pass; before it, only host characters.
        if (i > colon && colon != std::string::npos) {
            if (c < '0' || c > '9')
                return false;
        } else if (!host_char(c) && !(c == ':' && i == colon)) {
            return false;
        }
    }
    // Everything past the host reaches the page only as data, but it must
    // still be one plain URL: no blanks, quotes or control bytes.
    for (size_t i = end; i < url.size(); i++) {
        unsigned char c = static_cast<unsigned char>(url[i]);
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\')
            return false;
    }
    origin = scheme + host;
    return true;
}

bool load_settings(web_settings &s, std::string &error_line)
{
    std::string listen = env("WEB_LISTEN");
    if (!listen.empty() && !parse_listen(listen, s.listen_host, s.port)) {
        error_line = "tracker_web: WEB_LISTEN \"" + listen + "\" refused: not ADDRESS:PORT ([ADDRESS]:PORT for IPv6)\n";
        return false;
    }
    if (*env("WEB_DATA_DIR"))
        s.data_dir = env("WEB_DATA_DIR");
    s.users_file = env("WEB_USERS_FILE");
    s.tile_url = env("WEB_TILE_URL");
    // The check also fills s.tile_origin, which keeps its default when no tiles are set.
    if (!s.tile_url.empty() && !tile_origin(s.tile_url, s.tile_origin)) {
        error_line = "tracker_web: WEB_TILE_URL \"" + s.tile_url +
                     "\" refused: not an http or https URL with a plain host name\n";
        return false;
    }
    if (*env("WEB_ASSETS_DIR"))
        s.assets_dir = env("WEB_ASSETS_DIR");
    if (*env("WEB_LEAFLET_DIR"))
        s.leaflet_dir = env("WEB_LEAFLET_DIR");
    std::string silent = env("WEB_SILENT");
    // Zero and negative durations are refused as well as unreadable ones.
    if (!silent.empty() && (!parse_duration(silent.c_str(), s.silent_after) || s.silent_after <= 0)) {
        error_line = "tracker_web: WEB_SILENT \"" + silent + "\" refused: not a duration such as 90s, 15m or 2h\n";
        return false;
    }
    return true;
}
