// The disc_probe tool on each kind of input.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "disc_test_support.h"

extern char** environ;

namespace {

// Runs the tool with an argument vector and collects its standard output.
std::string run_probe(const std::filesystem::path& image, const std::string& expected) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string tool = DISC_PROBE_TOOL, path = image.string();
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(path.c_str())};
    if (!expected.empty()) argv.push_back(const_cast<char*>(expected.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return out;
}

TEST(DiscProbeTool, PrintsWhatTheRuntimeSees) {
    struct Case {
        const char* input;
        const char* mounted;
        const char* tracks;
    } cases[] = {
        {"game.bin", "game.cue", "tracks: 4\n"},
        {"game.cue", "game.cue", "tracks: 4\n"},
        {"game.iso", "game.iso", "tracks: 1\n"},
        {"game_cdlz.chd", "game_cdlz.chd", "tracks: 4\n"},
    };
    // The tool names the file it mounts by its absolute path.
    const std::filesystem::path fixtures = std::filesystem::absolute(DISC_FIXTURE_DIR);
    std::string cue_fingerprint;
    for (const Case& c : cases) {
        const std::filesystem::path input = disc_test::fixture(c.input);
        if (input.empty()) continue;  // the CHD needs chdman
        const std::string out = run_probe(input, "SLES-09476");
        EXPECT_NE(out.find("mount: " + (fixtures / c.mounted).string() + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("serial: SLES-09476\n"), std::string::npos) << out;
        EXPECT_NE(out.find("region: PAL\n"), std::string::npos) << out;
        EXPECT_NE(out.find("expected serial confirmed: yes\n"), std::string::npos) << out;
        EXPECT_NE(out.find(c.tracks), std::string::npos) << out;
        EXPECT_NE(out.find("track 01 data  index0 0 start 0\n"), std::string::npos) << out;
        const size_t at = out.find("fingerprint: ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string fingerprint = out.substr(at + 13, 64);
        EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
        if (c.tracks[8] == '4') {
            if (cue_fingerprint.empty()) cue_fingerprint = fingerprint;
            EXPECT_EQ(fingerprint, cue_fingerprint) << c.input;
        }
        EXPECT_EQ(out.find("error:"), std::string::npos) << out;
    }
    const std::string bin_out = run_probe(disc_test::fixture("game.bin"), "");
    EXPECT_NE(bin_out.find("message: Mounting \"game.cue\" instead of \"game.bin\" so the disc's 4 tracks"),
              std::string::npos)
        << bin_out;
    EXPECT_NE(bin_out.find("track 03 audio index0 260 start 410\n"), std::string::npos) << bin_out;
}

}  // namespace
