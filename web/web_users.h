// SPDX-License-Identifier: Apache-2.0
// Logins: the users file's name:hash lines checked with crypt_r, the
// sessions a login opens, and the slowing of failed logins per address.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct web_user {
    std::string name;
    std::string hash;  // as mkpasswd writes it: $y$... (yescrypt) or $6$... (SHA-512)
};

// Reads name:hash lines; blank lines and lines beginning with # are skipped.
// False with the line to print when the file cannot be read, holds a line
// of another form, or names nobody.
bool load_users(const std::string &path, std::vector<web_user> &users, std::string &error_line);

// True when name is in users and password hashes to its hash. Takes about
// as long for an unknown name as for a known one.
bool check_password(const std::vector<web_user> &users, const std::string &name, const std::string &password);

// A name and a password, each at most this long, are looked at at all.
constexpr size_t kMaxCredential = 256;

// Sessions live this long after their last use.
constexpr int64_t kSessionIdle = 12 * 3600;
// At most this many at once: the oldest goes when a login would pass it.
constexpr size_t kMaxSessions = 10000;

class session_table {
public:
    std::string open(const std::string &user, int64_t now);  // the new session's token
    bool find(const std::string &token, int64_t now, std::string &user);
    void close(const std::string &token);

private:
    struct session {
        std::string user;
        int64_t last_use = 0;
    };
    std::mutex mutex_;
    std::unordered_map<std::string, session> sessions_;
};

// After a failed login an address must wait before its next try: 1 s after
// the first failure, doubling with each further one up to kMaxLoginWait. A
// success, or kForgetFailures without a failure, clears the count.
constexpr int64_t kMaxLoginWait = 60;
constexpr int64_t kForgetFailures = 900;
constexpr size_t kMaxThrottled = 10000;

class login_throttle {
public:
    // Seconds the address must still wait; 0 when it may try now.
    int64_t wait(const std::string &address, int64_t now);
    void failed(const std::string &address, int64_t now);
    void succeeded(const std::string &address);

private:
    struct entry {
        unsigned failures = 0;
        int64_t next_try = 0;
        int64_t last_failure = 0;
    };
    std::mutex mutex_;
    std::map<std::string, entry> entries_;
};

// 32 random bytes in hexadecimal, from the kernel's generator.
std::string random_token();
