/*
 * Runs the fatal halt in a child process and then checks, from the parent, the files it left
 * behind. A helper makes an empty folder, runs the death test inside it and hands the path back.
 * The tests search the report and dump texts there and remove the folder last, since the helper
 * leaves that to its caller.
 */
#include "diag/crash.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the fatal halt in a fresh folder and returns that folder.
fs::path halt_in_temp_dir(const char* reason) {
    // The process id keeps parallel runs apart, and the low 16 bits of the reason's address vary
    // the name within a run; a null reason gives the suffix 0.
    const fs::path dir = fs::temp_directory_path() / ("kelvane_crash_" + std::to_string(::getpid()) + "_" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(reason) & 0xFFFF));
    // Dumps left from an earlier run under the same name would spoil the dump count.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path cwd = fs::current_path();
    // The block runs in a child process, so its exit does not end the test run; the empty pattern
    // accepts any standard error text.
    EXPECT_EXIT(
        {
            fs::current_path(dir);
            crash_fatal_halt(reason);
        },
        ::testing::ExitedWithCode(1), "");
    fs::current_path(cwd);
    return dir;
}

TEST(FatalHalt, WritesReportAndFatalFreezeDumpThenExits1) {
    const fs::path dir = halt_in_temp_dir("GPU: bad \"cmd\"\nline");
    const std::string report = read_file(dir / "psx_last_run_report.json");
    // The quotes come out escaped, while the newline is dropped, so the closing quote and "line"
    // stand side by side.
    EXPECT_NE(report.find("\"reason\": \"GPU: bad \\\"cmd\\\"line\""), std::string::npos) << report;
    EXPECT_NE(report.find("\"cpu\": null"), std::string::npos);
    EXPECT_NE(report.find("\"native_stack\": null\n}\n"), std::string::npos);

    int dumps = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("psx_freeze_dump_", 0) != 0) continue;
        ++dumps;
        EXPECT_NE(read_file(e.path()).find("\"wedge_kind_name\": \"fatal\""), std::string::npos);
    }
    EXPECT_EQ(dumps, 1);
    fs::remove_all(dir);
}

TEST(FatalHalt, NullReasonReadsFatal) {
    const fs::path dir = halt_in_temp_dir(nullptr);
    EXPECT_NE(read_file(dir / "psx_last_run_report.json").find("\"reason\": \"(fatal)\""), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace
