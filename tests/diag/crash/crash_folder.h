// A fixture for the crash files' tests: each test runs in a fresh folder
// (the working directory, where the reports, heartbeats and dumps go) with
// the crash state reset before and after.
#pragma once

#include "diag/crash/crash_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace crash_folder {

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class CrashFolder : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = std::filesystem::current_path();
        dir_ = std::filesystem::temp_directory_path() / ("kelvane_crash_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        crash_reset_for_tests();
    }
    void TearDown() override {
        crash_reset_for_tests();
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }
    // The freeze dumps in the folder, by name.
    std::vector<std::string> dumps() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            const std::string name = e.path().filename().string();
            if (name.rfind("psx_freeze_dump_", 0) == 0) names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::filesystem::path dir_;
    std::filesystem::path old_cwd_;
};

}  // namespace crash_folder
