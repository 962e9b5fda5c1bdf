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
#include <functional>
#include <poll.h>
#include <sstream>
#include <string>
#include <csignal>
#include <grp.h>
#include <sys/wait.h>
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
    // Runs the copy with standard output and error merged until `marker`
    // appears in them, then sends SIGTERM (or `signal_number`, which timeout
    // passes on) and collects the rest. The run is
    // wrapped in a time limit of `limit_seconds` (SIGTERM too) so it cannot
    // hang the test when the marker never comes. *text gets the output; the
    // result is the exit status (-1 when it did not exit normally).
    int run_until(const std::vector<std::string>& args, const std::string& marker, int limit_seconds,
                  std::string* text, const std::vector<std::string>& env = {}, int signal_number = SIGTERM) {
        return run_until_done(
            args, [&](const std::string& out) { return out.find(marker) != std::string::npos; }, limit_seconds, text,
            env, signal_number);
    }
    // The same, ended once done(output so far) holds; done is asked whenever
    // output arrives and at least every 100 ms.
    int run_until_done(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& done,
                       int limit_seconds, std::string* text, const std::vector<std::string>& env = {},
                       int signal_number = SIGTERM) {
        std::vector<std::string> argv = {process_find_on_path("timeout"), "--preserve-status", "-s", "TERM",
                                         std::to_string(limit_seconds), (root_ / "kelvane").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (std::string& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::close(fds[0]);
            ::close(fds[1]);
            ::unsetenv("PSX_HEADLESS");
            ::unsetenv("PSX_EXIT_HALT");
            if (!keep_display_) ::unsetenv("DISPLAY");
            for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
            // Root writes into any folder: the permission bits a test sets
            // only hold for another user.
            if (as_other_user_ && ::geteuid() == 0 &&
                (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0))
                ::_exit(127);
            if (::chdir(root_.c_str()) != 0) ::_exit(127);
            ::execv(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        bool signalled = false;
        char buffer[4096];
        for (;;) {
            pollfd ready{fds[0], POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0) {
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                if (n <= 0) break;
                text->append(buffer, static_cast<size_t>(n));
            }
            // timeout passes SIGTERM on to the program.
            if (!signalled && done(*text)) {
                ::kill(pid, signal_number);
                signalled = true;
            }
        }
        ::close(fds[0]);
        int status = 0;
        if (::waitpid(pid, &status, 0) != pid) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

    // The user a run of the copy takes when the test runs as root (nobody).
    static constexpr uid_t kOtherUser = 65534;

    stdfs::path root_;
    bool keep_display_ = false;  // the child sees the test's display
    bool as_other_user_ = false; // run_until runs the copy as kOtherUser when the test is root
};

}  // namespace kelvane_child
