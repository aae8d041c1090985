// SPDX-License-Identifier: Apache-2.0
// Failing a check, reading an input, and the targets' working directories.
#include "fuzz_entry.h"
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

// Gives the fuzz targets a common way to fail, to cut up their input and to work on files apart
// from other processes. A target clears its ScratchDir and then enters it; whichever call first
// needs path() makes the directory. The name here is kept as a bare pointer, so its text must
// outlive the checks.
static const char *g_input_name = nullptr;

void fuzz_set_input_name(const char *name) { g_input_name = name; }

void fuzz_fail(const char *target, const char *what)
{
    if (g_input_name != nullptr)
        fprintf(stderr, "fuzz check failed in %s: %s (input %s)\n", target, what, g_input_name);
    else
        fprintf(stderr, "fuzz check failed in %s: %s\n", target, what);
    // abort() need not flush streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

uint8_t InputReader::byte()
{
    if (left_ == 0)
        return 0;
    left_--;
    return *p_++;
}

uint32_t InputReader::u32()
{
    uint32_t v = 0;
    // An input that ends after 01 02 gives 0x01020000.
    for (int i = 0; i < 4; i++)
        v = v << 8 | byte();
    return v;
}

size_t InputReader::take(size_t n, const uint8_t *&out)
{
    if (n > left_)
        n = left_;
    // Points into the caller's input, which must outlive its use; nothing is copied.
    out = p_;
    p_ += n;
    left_ -= n;
    return n;
}

const std::string &ScratchDir::path()
{
    if (path_.empty()) {
        // Memory-backed when the system has such a place: the server syncs
        // its files many times per input, and a disk would make every sync a
        // wait. TMPDIR, when set, is taken as given.
        const char *tmp = getenv("TMPDIR");
        const char *const places[] = {tmp != nullptr && *tmp != '\0' ? tmp : "/dev/shm", "/tmp"};
        for (const char *place : places) {
            std::string templ = std::string(place) + "/fuzz-" + name_ + "-XXXXXX";
            // mkdtemp() replaces the X's in place, so each place gets a fresh template.
            if (mkdtemp(templ.data()) != nullptr) {
                path_ = templ;
                break;
            }
        }
        if (path_.empty())
            fuzz_fail(name_, "cannot make a temporary directory");
    }
    return path_;
}

void ScratchDir::clear()
{
    DIR *d = opendir(path().c_str());
    if (d == nullptr)
        fuzz_fail(name_, "cannot read the temporary directory");
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
}

ScratchDir::~ScratchDir()
{
    // Without this, clear() would call path() and make a directory just to remove it.
    if (path_.empty())
        return;
    clear();
    rmdir(path_.c_str());
}

ScratchDir::Enter::Enter(ScratchDir &dir)
{
    char cwd[4096];
    // The old directory has to be read before chdir() changes it.
    if (getcwd(cwd, sizeof cwd) == nullptr || chdir(dir.path().c_str()) != 0)
        fuzz_fail("scratch", "cannot enter the temporary directory");
    old_ = cwd;
}

ScratchDir::Enter::~Enter()
{
    // Objects made after the Enter object end before it, so files they write while closing still
    // land in the scratch directory.
    if (chdir(old_.c_str()) != 0)
        fuzz_fail("scratch", "cannot leave the temporary directory");
}
