// The gpu_render program: a scene file in, a PNG of the display out.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Runs the gpu_render executable as a separate process and judges it by its exit status and the
// file it writes. The helper puts the program's path before the arguments. One test reads the size
// from the PNG header, the other expects failures. File names contain the process id, so that
// parallel runs do not share files.
int run(std::vector<std::string> args) {
    args.insert(args.begin(), GPU_RENDER_EXE);
    return process_run(args).exit_status;
}

TEST(GpuRenderProgram, WritesTheDisplayAsPngAtTheChosenScale) {
    const std::string out = std::string(KELVANE_BINARY_DIR) + "/gpu_render_e2e_" +
                            std::to_string(getpid()) + ".png";
    const std::string scene = std::string(KELVANE_SOURCE_DIR) + "/tests/gpu/sw/scenes/flat.gpu";
    ASSERT_EQ(run({"--scale", "2", scene, out}), 0);
    std::ifstream f(out, std::ios::binary);
    unsigned char head[24] = {};
    f.read(reinterpret_cast<char*>(head), sizeof head);
    ASSERT_TRUE(f.good());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(head + 1), 3), "PNG");
    // PNG stores numbers with the high byte first. The width is at byte 16 and the height at byte
    // 20, after the 8-byte signature and the length and type of the first chunk.
    const auto be32 = [&](int at) {
        return head[at] << 24 | head[at + 1] << 16 | head[at + 2] << 8 | head[at + 3];
    };
    EXPECT_EQ(be32(16), 96);  // 48 x 48 display at scale 2
    EXPECT_EQ(be32(20), 96);
    std::remove(out.c_str());
}

TEST(GpuRenderProgram, RejectsBadArgumentsAndScenes) {
    const std::string bad = std::string(KELVANE_BINARY_DIR) + "/gpu_render_e2e_bad_" +
                            std::to_string(getpid()) + ".gpu";
    std::ofstream(bad) << "gp0 E1000000\nbogus\n";
    // Status 2 means bad arguments, here a scale of 5 or a missing path; status 1 means the scene
    // could not be used.
    EXPECT_EQ(run({"--scale", "5", "a", "b"}), 2);
    EXPECT_EQ(run({"only_one_path"}), 2);
    EXPECT_EQ(run({bad, "/dev/null"}), 1);
    std::remove(bad.c_str());
}

}  // namespace
