// A copy of the kelvane program in a folder of its own outside the build
// tree, with the built-in BIOS image and, where a test asks for it, the
// demo's game description and disc beside it; the copy runs from inside
// that folder.
#pragma once

#include "build_constants.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace kelvane_child {

namespace stdfs = std::filesystem;

inline const stdfs::path kBuildDir = stdfs::path(KELVANE_PROGRAM).parent_path();

inline std::string read_file(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class KelvaneFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Outside the build tree, so no BIOS or description in a folder above
        // is found.
        root_ = stdfs::temp_directory_path() / ("kelvane_start_" + std::to_string(::getpid()));
        stdfs::remove_all(root_);
        stdfs::create_directories(root_ / "bios");
        std::error_code ec;
        stdfs::create_hard_link(KELVANE_PROGRAM, root_ / "kelvane", ec);
        if (ec) stdfs::copy_file(KELVANE_PROGRAM, root_ / "kelvane");
        stdfs::copy_file(kBuildDir / "bios" / "openbios.bin", root_ / "bios" / "openbios.bin");
    }
    void TearDown() override { stdfs::remove_all(root_); }
    // The demo's description, disc, boot file and licence marker.
    void add_demo() {
        stdfs::copy(kBuildDir / "demo", root_, stdfs::copy_options::recursive);
    }
    // Runs the copy from inside its folder; `seconds` > 0 ends it with
    // SIGTERM after that long (timeout keeps the program's own status).
    ProcessResult run(const std::vector<std::string>& args, int seconds = 0,
                      const std::vector<std::string>& env = {}) {
        std::vector<std::string> argv;
        if (seconds > 0)
            argv = {process_find_on_path("timeout"), "--preserve-status", "-s", "TERM", std::to_string(seconds)};
        argv.push_back((root_ / "kelvane").string());
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessOptions options;
        options.unset_env = {"PSX_HEADLESS", "PSX_NETPLAY", "PSX_EXIT_HALT", "WAYLAND_DISPLAY"};
        if (!keep_display_) options.unset_env.push_back("DISPLAY");
        options.set_env = env;
        const stdfs::path old = stdfs::current_path();
        stdfs::current_path(root_);
        ProcessResult r = process_run(argv, options);
        stdfs::current_path(old);
        return r;
    }
    // Each line appears, in this order, in the text.
    static void expect_in_order(const std::string& text, const std::vector<std::string>& lines) {
        size_t at = 0;
        for (const std::string& line : lines) {
            const size_t found = text.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
            if (found != std::string::npos) at = found + line.size();
        }
    }

    stdfs::path root_;
    bool keep_display_ = false;  // the child sees the test's display
};

}  // namespace kelvane_child
