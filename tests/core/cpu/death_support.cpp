#include "death_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string g_last;

std::string regex_escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') break;  // the first line is enough to identify the message
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

void expect_crash(const std::function<void()>& body, const char* crash_text, const char* message) {
    GTEST_FLAG_SET(death_test_style, "fast");
    char pattern[] = "/tmp/kelvane_crash_XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    const std::string folder = dir;
    const std::string shown = message ? message : (crash_text ? crash_text : "");
    EXPECT_EXIT(
        {
            if (chdir(folder.c_str()) != 0) std::_Exit(99);
            body();
            std::_Exit(98);
        },
        ::testing::ExitedWithCode(1), regex_escape(shown));
    const std::filesystem::path file = std::filesystem::path(folder) / "psx_crash.txt";
    g_last.clear();
    if (std::ifstream in{file}) {
        std::stringstream ss;
        ss << in.rdbuf();
        g_last = ss.str();
    }
    if (crash_text)
        EXPECT_EQ(g_last, std::string(crash_text) + "\n");
    else
        EXPECT_FALSE(std::filesystem::exists(file));
    std::filesystem::remove_all(folder);
}

const std::string& last_crash_text() { return g_last; }
