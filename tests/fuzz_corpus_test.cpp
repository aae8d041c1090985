// SPDX-License-Identifier: Apache-2.0
// The fuzz targets' corpora as plain tests: each file of fuzz/corpus/<target>/
// goes through the target's entry function, whose checks abort on a wrong
// result, naming the file.
#include "fuzz_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// One parameterized test runs once per entry of kTargets, which pairs a corpus folder's name with
// the function that takes its files as raw bytes and returns 0.
struct Target {
    const char *name;
    int (*entry)(const uint8_t *, size_t);
};

// GoogleTest finds this by argument lookup and prints the name instead of the struct's raw bytes.
void PrintTo(const Target &t, std::ostream *os) { *os << t.name; }

class FuzzCorpus : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzCorpus, EveryFilePasses)
{
    std::filesystem::path dir = std::filesystem::path(FUZZ_CORPUS_DIR) / GetParam().name;
    std::vector<std::filesystem::path> files;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file())
            files.push_back(e.path());
    // Directory order is unspecified; sorting makes runs repeatable.
    std::sort(files.begin(), files.end());
    // Without this an empty folder would pass with nothing tested.
    ASSERT_FALSE(files.empty()) << "no corpus in " << dir;
    for (const auto &f : files) {
        std::ifstream in(f, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string name = f.filename().string();
        // Set before the call, because an abort inside it ends the process before EXPECT_EQ could
        // report the name.
        fuzz_set_input_name(name.c_str());
        EXPECT_EQ(GetParam().entry(data.data(), data.size()), 0) << name;
    }
    // The last name string is destroyed by now.
    fuzz_set_input_name(nullptr);
}

const Target kTargets[] = {
    {"protocol_step", fuzz_protocol_step}, {"command_file", fuzz_command_file}, {"timesift", fuzz_timesift},
    {"proxy_header", fuzz_proxy_header},   {"export_line", fuzz_export_line},
};

// Test names allow only letters, digits and underscores, so target names must too.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &info) { return std::string(info.param.name); });

}  // namespace
