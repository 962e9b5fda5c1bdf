// The gpu_feed program: a script in, the backend call log out.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs the built gpu_feed program as a child process on a temporary script and checks its exit
// status and text. Errors are merged into the same output, so one string serves both tests.
struct FeedRun {
    int status;
    std::string out;
};

// Standard output and error as they came.
FeedRun run_feed(std::vector<std::string> args, const std::string& script) {
    // The process id keeps test processes that run at the same time from sharing a script file.
    const std::string path = std::string(KELVANE_BINARY_DIR) + "/gpu_feed_e2e_" +
                             std::to_string(getpid()) + ".txt";
    // The unnamed stream closes at the end of this statement, so the script is fully on disk
    // before the program starts.
    std::ofstream(path) << script;
    args.insert(args.begin(), GPU_FEED_EXE);
    args.push_back(path);
    ProcessOptions options;
    options.merge_stderr = true;
    const ProcessResult r = process_run(args, options);
    std::remove(path.c_str());
    return {r.exit_status, r.out};
}

TEST(GpuFeedProgram, PrintsBackendCallsAndReads) {
    const FeedRun r = run_feed({"--plain"},
                           "# fill, then read a pixel back\n"
                           "gp0 02ffffff 00000000 00010010\n"
                           "gp0 a0000000 00000000 00010001 00001234\n"
                           "gp0 c0000000 00000000 00010001\n"
                           "read\nstat\n");
    EXPECT_EQ(r.status, 0);
    // The read gives 0x1234, the uploaded pixel, and not the 0x7fff that the fill put there first.
    EXPECT_EQ(r.out,
              "fill 0 0 16 1 0x7fff\n"
              "oversize_upload 0 0 1 1 1234\n"
              "gpuread 0x00001234\n"
              "gpustat 0x14800000\n");
}

TEST(GpuFeedProgram, ReportsTheBadLine) {
    const FeedRun r = run_feed({}, "gp0 00000000\nbogus 1\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("gpu_feed: line 2: unknown directive: bogus"), std::string::npos);
}

}  // namespace
