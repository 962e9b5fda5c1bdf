// The demo disc as the runtime sees it: disc_probe reads its serial from
// SYSTEM.CNF and its track table (the data track, then the CD-DA music).
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

std::string run_probe(const std::string& image, int& status) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string tool = DISC_PROBE_TOOL;
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), const_cast<char*>(image.c_str()), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    status = -1;
    if (rc == 0) ::waitpid(pid, &status, 0);
    return out;
}

TEST(DemoDisc, ProbeReadsSerialRegionAndTracks) {
    int status = 0;
    const std::string out = run_probe(DEMO_DISC_CUE, status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    for (const char* line : {"volume: KELVANE DEMO\n", "serial: SLES-15001\n", "region: PAL\n", "tracks: 2\n",
                             "track 01 data  index0 0 start 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    const size_t audio = out.find("track 02 audio");
    ASSERT_NE(audio, std::string::npos) << out;
    EXPECT_EQ(out.find("error:"), std::string::npos) << out;
}

}  // namespace
