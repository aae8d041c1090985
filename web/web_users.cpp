// SPDX-License-Identifier: Apache-2.0
#include "web_users.h"

#include <crypt.h>
#include <cstring>
#include <fstream>
#include <memory>
#include <sys/random.h>

namespace {

// Checks names and passwords against crypt hashes, keeps the sessions that logins open and slows
// addresses that keep failing. load_users fills the list that check_password searches, and
// random_token supplies both the session tokens and the password behind the dummy hash. Sessions
// and throttle entries live in memory only, each table under its own mutex, with the current time
// passed in by the caller in seconds.
bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '@';
}

// crypt_r's hashes of the two methods mkpasswd offers that are worth
// having: the others are too quick to guess at.
bool accepted_hash(const std::string &hash)
{
    return (hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0) && hash.size() < 512 &&
           hash.find_first_of(" \t\r") == std::string::npos;
}

// A hash of a random password, so that an unknown name costs as much as a
// known one and does not show itself by answering sooner.
const std::string &dummy_hash()
{
    // Built on the first call and kept for the life of the process; C++ makes the initialization
    // of a local static safe between threads.
    static const std::string hash = [] {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        auto data = std::make_unique<crypt_data>();
        memset(data.get(), 0, sizeof *data);
        const char *result = nullptr;
        // With no random bytes passed in, the library draws the salt itself, and a count of 0
        // selects its default cost.
        if (crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) != nullptr)
            result = crypt_r(random_token().c_str(), salt, data.get());
        return std::string(result != nullptr && result[0] != '*' ? result : "*");
    }();
    return hash;
}

// Compares without stopping at the first difference, so the time taken does not tell how much of
// the hash matched. A difference in length is noted in diff at the start, and the loop still
// covers the whole of b.
bool same(const char *a, const std::string &b)
{
    size_t n = strlen(a);
    unsigned char diff = n != b.size();
    for (size_t i = 0; i < b.size(); i++)
        diff |= static_cast<unsigned char>((i < n ? a[i] : 0) ^ b[i]);
    return diff == 0;
}

} // namespace

bool load_users(const std::string &path, std::vector<web_user> &users, std::string &error_line)
{
    std::ifstream in(path);
    if (!in) {
        error_line = "tracker_web: WEB_USERS_FILE " + path + ": cannot be read: " + strerror(errno) + "\n";
        return false;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Skipped lines count too, so the number in the error matches what an editor shows.
        number++;
        if (line.empty() || line[0] == '#')
            continue;
        size_t colon = line.find(':');
        // A name has 1 to 64 characters; a line without a colon or starting with one is refused.
        bool ok = colon != std::string::npos && colon > 0 && colon <= 64;
        for (size_t i = 0; ok && i < colon; i++)
            ok = name_char(line[i]);
        if (ok)
            ok = accepted_hash(line.substr(colon + 1));
        if (!ok) {
            error_line = "tracker_web: WEB_USERS_FILE " + path + ": line " + std::to_string(number) +
                         ": not name:hash with a yescrypt or SHA-512 hash\n";
            return false;
        }
        users.push_back({line.substr(0, colon), line.substr(colon + 1)});
    }
    if (users.empty()) {
        error_line = "tracker_web: WEB_USERS_FILE " + path + ": names nobody\n";
        return false;
    }
    return true;
}

// Hashes the password with the stored hash as the setting: crypt_r reads method, cost and salt
// from it, so the right password yields the same text again. When a name is listed twice, the last
// entry counts.
bool check_password(const std::vector<web_user> &users, const std::string &name, const std::string &password)
{
    if (name.size() > kMaxCredential || password.size() > kMaxCredential)
        return false;
    const web_user *found = nullptr;
    for (const web_user &u : users)
        if (u.name == name)
            found = &u;
    std::string hash = found != nullptr ? found->hash : dummy_hash();
    auto data = std::make_unique<crypt_data>();
    // crypt_r needs its work area zeroed before the first use.
    memset(data.get(), 0, sizeof *data);
    const char *result = crypt_r(password.c_str(), hash.c_str(), data.get());
    // crypt_r marks a failure with a text that begins with '*'.
    bool match = result != nullptr && result[0] != '*' && same(result, hash);
    // The hash may have been the dummy one, so a match counts only for a name that was found.
    return found != nullptr && match;
}

std::string random_token()
{
    unsigned char bytes[32];
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal; the loop goes on
    // until all 32 are there.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0)
            got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xa7 becomes "a7", and 32 bytes make 64 characters.
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

std::string session_table::open(const std::string &user, int64_t now)
{
    // Made before the lock is taken, so other requests do not wait for it.
    std::string token = random_token();
    std::lock_guard<std::mutex> lock(mutex_);
    // Oldest means longest unused, not first opened. Removing one before the insert keeps the
    // table within kMaxSessions.
    if (sessions_.size() >= kMaxSessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it)
            if (it->second.last_use < oldest->second.last_use)
                oldest = it;
        sessions_.erase(oldest);
    }
    sessions_[token] = {user, now};
    return token;
}

bool session_table::find(const std::string &token, int64_t now, std::string &user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(token);
    if (it == sessions_.end())
        return false;
    // Expiry is noticed only when the token is looked up; at exactly kSessionIdle seconds the
    // session still holds.
    if (now - it->second.last_use > kSessionIdle) {
        sessions_.erase(it);
        return false;
    }
    // Each successful lookup starts the idle time afresh.
    it->second.last_use = now;
    user = it->second.user;
    return true;
}

void session_table::close(const std::string &token)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sessions_.erase(token);
}

int64_t login_throttle::wait(const std::string &address, int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(address);
    if (it == entries_.end())
        return 0;
    if (now - it->second.last_failure > kForgetFailures) {
        entries_.erase(it);
        return 0;
    }
    return it->second.next_try > now ? it->second.next_try - now : 0;
}

void login_throttle::failed(const std::string &address, int64_t now)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An address already in the table needs no room, so only a new one at the limit triggers the
    // clearing.
    if (entries_.size() >= kMaxThrottled && entries_.find(address) == entries_.end()) {
        for (auto it = entries_.begin(); it != entries_.end();)
            it = now - it->second.last_failure > kForgetFailures ? entries_.erase(it) : std::next(it);
        // Still full of recent failures: one makes room for the newcomer.
        if (entries_.size() >= kMaxThrottled)
            entries_.erase(entries_.begin());
    }
    entry &e = entries_[address];
    // Failures further apart than kForgetFailures start a new count, even if wait was not called
    // in between to drop the entry.
    if (now - e.last_failure > kForgetFailures)
        e.failures = 0;
    e.failures++;
    // The third failure gives 1 << 2, or 4 seconds, and the sixth 32. The seventh would give 64,
    // past the limit of 60, and stopping there also keeps the shift small however high the count
    // goes.
    int64_t wait = e.failures >= 7 ? kMaxLoginWait : std::min<int64_t>(kMaxLoginWait, int64_t(1) << (e.failures - 1));
    e.next_try = now + wait;
    e.last_failure = now;
}

void login_throttle::succeeded(const std::string &address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(address);
}
