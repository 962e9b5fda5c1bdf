// A copy of the demo mods folder (laid out at build time) in a scratch folder
// of the build tree, for tests that run kelvane-mods on it; removed when the
// test ends.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

class DemoModsCopy : public ::testing::Test {
protected:
    explicit DemoModsCopy(const std::string& name)
        : dir_(std::filesystem::absolute(name + "_" + std::to_string(::getpid()))) {}
    void SetUp() override {
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::filesystem::copy(KELVANE_DEMO_MODS, dir_ / "mods", std::filesystem::copy_options::recursive);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // kelvane-mods --root <the copy> args...
    ProcessResult mods(std::vector<std::string> args, const ProcessOptions& options = {}) {
        args.insert(args.begin(), {KELVANE_MODS_PROGRAM, "--root", (dir_ / "mods").string()});
        return process_run(args, options);
    }
    std::filesystem::path dir_;
};
