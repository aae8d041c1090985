// SPDX-License-Identifier: Apache-2.0
// Each test in a folder of its own, made current for the test, as the
// forwarder works in its data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

class InFolderTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::string templ = (std::filesystem::temp_directory_path() / "forward-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        back_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        std::filesystem::current_path(back_);
        std::filesystem::remove_all(dir_);
    }

  private:
    std::string dir_;
    std::filesystem::path back_;
};
