/*
 * Runs a fatal path in a child process and checks what it leaves behind. The three public
 * functions differ only in the FileCheck they pass to run_fatal, which makes a temporary folder,
 * lets EXPECT_EXIT run the body there, then reads psx_crash.txt back in the parent. That text
 * stays in g_last for last_crash_text until the next run replaces it.
 */
#include "death_support.h"
#include "death_style.h"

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

namespace {

enum class FileCheck { Exact, Prefix, Absent };

void run_fatal(const std::function<void()>& body, const char* text, const char* message, FileCheck check) {
    // The fast style forks at the death statement, so the child inherits the machine state the
    // test has prepared.
    const ScopedDeathTestStyle style("fast");
    char pattern[] = "/tmp/kelvane_crash_XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    const std::string folder = dir;
    const std::string shown = message ? message : (text ? text : "");
    // Statuses 99 (folder not entered) and 98 (body returned) both differ from the expected 1, so
    // neither can pass as a fatal exit.
    EXPECT_EXIT(
        {
            if (chdir(folder.c_str()) != 0) std::_Exit(99);
            body();
            std::_Exit(98);
        },
        ::testing::ExitedWithCode(1), regex_escape(shown));
    const std::filesystem::path file = std::filesystem::path(folder) / "psx_crash.txt";
    // Cleared first, so a missing file leaves "" and not the previous run's text.
    g_last.clear();
    if (std::ifstream in{file}) {
        std::stringstream ss;
        ss << in.rdbuf();
        g_last = ss.str();
    }
    switch (check) {
        case FileCheck::Exact: EXPECT_EQ(g_last, std::string(text) + "\n"); break;
        case FileCheck::Prefix: EXPECT_EQ(g_last.substr(0, std::string(text).size()), text); break;
        case FileCheck::Absent: EXPECT_FALSE(std::filesystem::exists(file)); break;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace

void expect_crash(const std::function<void()>& body, const char* crash_text, const char* message) {
    run_fatal(body, crash_text, message, FileCheck::Exact);
}

void expect_crash_prefix(const std::function<void()>& body, const char* crash_prefix) {
    run_fatal(body, crash_prefix, nullptr, FileCheck::Prefix);
}

void expect_halt_without_crash_file(const std::function<void()>& body, const char* message) {
    run_fatal(body, message, message, FileCheck::Absent);
}

const std::string& last_crash_text() { return g_last; }
