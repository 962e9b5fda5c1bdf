// kelvane-run --shell on the test's display: the program's own start-up runs
// the demo in its window, software and OpenGL, and the debug server answers
// the presentation commands from the frames the program's frame step paced
// and presented.
#include "tests/tools/kelvane-dbg/dbg_ask.h"

#include "free_port.h"
#include "platform/process.h"
#include "png_picture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace shell_mode_gl_test {
namespace {

namespace fs = std::filesystem;
using dbg_ask::ask;

// The number after "key": in a reply; -1 when it is missing.
long long member(const std::string& reply, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const size_t at = reply.find(tag);
    return at == std::string::npos ? -1 : std::stoll(reply.substr(at + tag.size()));
}

class ShellMode : public ::testing::TestWithParam<const char*> {
protected:
    // kelvane-run beside the built-in BIOS image and the demo, as the
    // program finds its content beside itself.
    void SetUp() override {
        const fs::path program = KELVANE_RUN_PROGRAM, build = program.parent_path();
        root_ = fs::temp_directory_path() / ("kelvane_shell_mode_" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "bios");
        std::error_code ec;
        fs::create_hard_link(program, root_ / "kelvane-run", ec);
        if (ec) fs::copy_file(program, root_ / "kelvane-run");
        fs::copy_file(build / "bios" / "openbios.bin", root_ / "bios" / "openbios.bin");
        fs::copy(build / "demo", root_, fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

// After 125 frames: the latency summary counts the frames the frame step
// stamped, the present log and the window answer, and the present image ring
// holds the presented pictures: those the software road read out, or those
// the OpenGL road composed on the GPU (which also logs its presents in the GL
// present ring).
TEST_P(ShellMode, PresentationCommandsAnswerFromTheProgramsFrames) {
    const bool opengl = std::string(GetParam()) == "opengl";
    const int port = test_free_loopback_port();
    ProcessResult run;
    std::thread child([&] {
        ProcessOptions options;
        options.set_env = {"SDL_AUDIODRIVER=dummy"};
        options.unset_env = {"PSX_HEADLESS", "WAYLAND_DISPLAY"};
        options.working_dir = root_.string();
        options.time_limit_ms = 180000;
        run = process_run({(root_ / "kelvane-run").string(), "--frames", "100000", "--debug-port",
                           std::to_string(port), "--shell", "--renderer", GetParam()},
                          options);
    });
    dbg_ask::wait_for_listener(port);
    long long frame = -1;
    for (int attempt = 0; attempt < 3000 && frame < 125; ++attempt) {
        frame = member(ask(port, "{\"cmd\":\"frame\",\"id\":1}"), "frame");
        if (frame < 125) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(frame, 125);
    const std::string latency = ask(port, "{\"cmd\":\"latency\",\"id\":2}");
    EXPECT_GE(member(latency, "frames"), 100) << latency;
    const std::string presents = ask(port, "{\"cmd\":\"present_ring\",\"id\":3}");
    EXPECT_GT(member(presents, "total"), 0) << presents;
    const std::string window = ask(port, "{\"cmd\":\"window_size\",\"id\":4,\"w\":800,\"h\":600}");
    EXPECT_NE(window.find("\"ok\":true"), std::string::npos) << window;
    if (opengl) {
        const std::string gl = ask(port, "{\"cmd\":\"gl_present_ring\",\"id\":5}");
        EXPECT_GT(member(gl, "total"), 0) << gl;
    }
    const std::string ring = ask(port, "{\"cmd\":\"present_image_ring_stats\",\"id\":6}");
    EXPECT_GT(member(ring, "count"), 0) << ring;
    // The window's 4:3 picture, 120 rows high as the ring keeps it.
    const std::string get = ask(port, "{\"cmd\":\"present_image_ring_get\",\"id\":7,\"sequence\":" +
                                          std::to_string(member(ring, "newest_sequence")) + ",\"path\":\"ring.png\"}");
    EXPECT_NE(get.find("\"width\":160,\"height\":120}"), std::string::npos) << get;
    const png_picture::Picture picture = png_picture::load_png(root_ / "ring.png");
    EXPECT_EQ(picture.width, 160);
    EXPECT_EQ(picture.height, 120);
    EXPECT_NE(ask(port, "{\"cmd\":\"quit\",\"id\":8}").find("\"ok\":true"), std::string::npos);
    child.join();
    EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
    EXPECT_FALSE(run.timed_out);
}

INSTANTIATE_TEST_SUITE_P(Renderers, ShellMode, ::testing::Values("software", "opengl"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace shell_mode_gl_test
