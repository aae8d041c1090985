// SPDX-License-Identifier: Apache-2.0
// What the fuzz targets share: failing a check, reading an input piece by
// piece, and a private working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writes "fuzz check failed in <target>: <what>" (and the input's name, when
// one was set) to standard error and aborts.
[[noreturn]] void fuzz_fail(const char *target, const char *what);
#define FUZZ_CHECK(target, cond, what) \
    do {                               \
        if (!(cond))                   \
            fuzz_fail(target, what);   \
    } while (0)

// Takes the input from its front; past its end every read gives zeros.
class InputReader {
  public:
    InputReader(const uint8_t *data, size_t size) : p_(data), left_(size) {}
    bool empty() const { return left_ == 0; }
    size_t left() const { return left_; }
    uint8_t byte();
    uint32_t u32();  // high byte first
    // Up to n bytes; returns how many were taken.
    size_t take(size_t n, const uint8_t *&out);

  private:
    const uint8_t *p_;
    size_t left_;
};

// A directory of this process under the system's temporary directory, made
// at the first use and emptied for each input. While an Enter object lives,
// it is the working directory.
class ScratchDir {
  public:
    class Enter {
      public:
        explicit Enter(ScratchDir &dir);
        ~Enter();
        Enter(const Enter &) = delete;
        Enter &operator=(const Enter &) = delete;

      private:
        std::string old_;
    };
    explicit ScratchDir(const char *name) : name_(name) {}
    ~ScratchDir();  // removes the directory
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const std::string &path();
    void clear();

  private:
    const char *name_;
    std::string path_;
};
