// The gpu_feed program: a script in, the backend call log out.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct FeedRun {
    int status;
    std::string out;
};

FeedRun run_feed(const std::string& args, const std::string& script) {
    const std::string path = std::string(KELVANE_BINARY_DIR) + "/gpu_feed_e2e_" +
                             std::to_string(getpid()) + ".txt";
    std::ofstream(path) << script;
    const std::string cmd = std::string(GPU_FEED_EXE) + " " + args + " " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    const int status = p ? pclose(p) : -1;
    std::remove(path.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(GpuFeedProgram, PrintsBackendCallsAndReads) {
    const FeedRun r = run_feed("--plain",
                           "# fill, then read a pixel back\n"
                           "gp0 02ffffff 00000000 00010010\n"
                           "gp0 a0000000 00000000 00010001 00001234\n"
                           "gp0 c0000000 00000000 00010001\n"
                           "read\nstat\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "fill 0 0 16 1 0x7fff\n"
              "oversize_upload 0 0 1 1 1234\n"
              "gpuread 0x00001234\n"
              "gpustat 0x14800000\n");
}

TEST(GpuFeedProgram, ReportsTheBadLine) {
    const FeedRun r = run_feed("", "gp0 00000000\nbogus 1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("gpu_feed: line 2: unknown directive: bogus"), std::string::npos);
}

}  // namespace
