// The picture commands on the running demo. In process, at a frame boundary:
// screenshot_file equals display_ring_get of that frame pixel for pixel, and
// kelvane-run's own screenshot at 5 bits a channel. Over the socket (kelvane-run --debug-port, the
// software renderer): the screenshot, the display ring's raw copy and count,
// the capture mark, the GPU state, VRAM and guest words, the video state;
// and the OpenGL renderer's video state and high-resolution screenshot.
#include "tests/tools/kelvane-dbg/dbg_ask.h"

#include "diag/server/dbg_server.h"
#include "diag/rings/frame_diag.h"
#include "free_port.h"
#include "platform/net.h"
#include "platform/process.h"
#include "png_picture.h"
#include "runner.h"
#include "shell/frame/frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>

namespace picture_commands_e2e_test {
namespace {

namespace fs = std::filesystem;
using dbg_ask::ask;

bool has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Once the server listens, asks for the frame counter every 20 ms until it
// has passed `frame` (at most `attempts` times).
void wait_past_frame(int port, long long frame, int attempts) {
    dbg_ask::wait_for_listener(port);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::string f = ask(port, "{\"cmd\":\"frame\",\"id\":1}");
        const size_t at = f.find("\"frame\":");
        if (at != std::string::npos && std::stoll(f.substr(at + 8)) > frame) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class PictureCommandsE2E : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd_ = fs::current_path();
        dir_ = fs::temp_directory_path() / ("kelvane_picture_e2e_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    fs::path dir_, old_cwd_;
};

TEST_F(PictureCommandsE2E, ScreenshotEqualsTheDisplayRingAndTheRunnersShot) {
    dbg_frame_history_allocate();
    std::string shot, ring;
    RunnerConfig c;
    c.bios = old_cwd_ / KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.disc = fs::absolute(old_cwd_ / DEMO_DISC_CUE);
    c.frames = 160;
    c.shots = {{150, "runner.png"}};
    c.on_frame = [&](u32 frame) {
        if (frame != 150) return;
        dbg_dispatch_line("{\"cmd\":\"screenshot_file\",\"id\":1,\"path\":\"shot.png\"}");
        shot = dbg_reply_text(nullptr);
        const std::string request = "{\"cmd\":\"display_ring_get\",\"id\":2,\"path\":\"ring.png\",\"frame\":" +
                                    std::to_string(frame_counter - 1) + "}";
        dbg_dispatch_line(request.c_str());
        ring = dbg_reply_text(nullptr);
    };
    const RunnerResult r = runner_run(c);
    dbg_frame_diag_reset();
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(has(shot, "\"path\":\"shot.png\",\"width\":320,\"height\":240}")) << shot;
    EXPECT_TRUE(has(ring, "\"width\":320,\"height\":240,\"depth24\":0}")) << ring;
    const png_picture::Picture a = png_picture::load_png("shot.png"), b = png_picture::load_png("ring.png"),
                               k = png_picture::load_png("runner.png");
    ASSERT_EQ(a.width, 320);
    ASSERT_EQ(a.height, 240);
    EXPECT_TRUE(a.rgb == b.rgb) << "the display ring's picture of the frame";
    // kelvane-run's own screenshot goes through the software renderer's read-out,
    // which widens 5-bit channels as c << 3 | c >> 2 where the display's colour
    // model gives c << 3: the same 15-bit picture, compared at 5 bits.
    ASSERT_EQ(k.width, 320);
    ASSERT_EQ(k.rgb.size(), a.rgb.size());
    size_t differ = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) differ += (a.rgb[i] >> 3) != (k.rgb[i] >> 3);
    EXPECT_EQ(differ, 0u) << "kelvane-run's own screenshot";
    size_t lit = 0;
    for (unsigned char v : a.rgb) lit += v != 0;
    EXPECT_GT(lit, a.rgb.size() / 10) << "the demo's scene, not a black frame";
}

TEST_F(PictureCommandsE2E, PictureCommandsOverTheSocket) {
    const int port = test_free_loopback_port();
    ProcessResult run;
    const fs::path program = old_cwd_ / KELVANE_RUN_PROGRAM, disc = old_cwd_ / DEMO_DISC_CUE;
    std::thread runner([&] {
        run = process_run({program.string(), "--disc", disc.string(), "--frames", "20000", "--debug-port",
                           std::to_string(port)});
    });
    // The scene is up, and every display-ring entry written, once the frame counter passed 300.
    wait_past_frame(port, 300, 1500);

    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"screenshot_file\",\"id\":2,\"path\":\"sock.png\"}"),
                    "{\"id\":2,\"ok\":true,\"path\":\"sock.png\",\"width\":320,\"height\":240}"));
    const png_picture::Picture p = png_picture::load_png("sock.png");
    EXPECT_EQ(p.width, 320);
    EXPECT_EQ(p.height, 240);

    const std::string stats = ask(port, "{\"cmd\":\"display_ring_stats\",\"id\":3}");
    EXPECT_TRUE(has(stats, "\"capacity\":64,\"valid\":64,")) << stats;
    const size_t at = stats.find("\"newest_frame\":");
    ASSERT_NE(at, std::string::npos);
    const std::string newest = std::to_string(std::stoll(stats.substr(at + 15)) - 8);
    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"display_ring_aux\",\"id\":4,\"frame\":" + newest + ",\"path\":\"vram.bin\"}"),
                    "\"vram_words\":524288}"));
    EXPECT_EQ(fs::file_size("vram.bin"), 1048576u);

    const std::string mark = ask(port, "{\"cmd\":\"capture_mark\",\"id\":5,\"op\":\"mark\"}");
    EXPECT_TRUE(has(mark, "\"frozen\":1,")) << mark;
    EXPECT_TRUE(has(mark, "\"count\":1,")) << mark;
    EXPECT_TRUE(has(mark, "\"wide_ok\":0,")) << "the software backend has no wide compositor";
    const std::string again = ask(port, "{\"cmd\":\"capture_mark\",\"id\":6,\"op\":\"mark\"}");
    EXPECT_EQ(again.substr(0, again.find("\"frame\":")), "{\"id\":6" + mark.substr(7, mark.find("\"frame\":") - 7))
        << "a second mark changes nothing";
    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"capture_mark\",\"id\":7,\"op\":\"release\"}"), "\"frozen\":0,"));
    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"capture_mark\",\"id\":8,\"op\":\"mark\"}"), "\"count\":2,"));
    EXPECT_EQ(ask(port, "{\"cmd\":\"capture_mark\",\"id\":9,\"op\":\"freeze\"}"),
              "{\"id\":9,\"ok\":false,\"error\":\"op must be status|mark|release\"}\n");
    ask(port, "{\"cmd\":\"capture_mark\",\"id\":10,\"op\":\"release\"}");

    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"gpu_state\",\"id\":11}"), "\"gpustat\":\"0x"));
    const std::string peek = ask(port, "{\"cmd\":\"vram_peek\",\"id\":12,\"x\":1020,\"w\":8}");
    EXPECT_TRUE(has(peek, "\"x\":1020,\"y\":0,\"w\":8,\"h\":1,\"hex\":\"")) << peek;
    EXPECT_TRUE(has(peek, "0000000000000000\"}")) << "four pixels past column 1023 read as zeros";
    const std::string words = ask(port, "{\"cmd\":\"mem_words\",\"id\":13,\"addr\":\"1f801070\",\"count\":2}");
    EXPECT_TRUE(has(words, "{\"id\":13,\"ok\":true,\"addr\":\"0x1F801070\",\"words\":[\"0x")) << words;
    EXPECT_TRUE(has(ask(port, "{\"cmd\":\"video_info\",\"id\":14}"), "\"backend\":\"software\","));

    EXPECT_EQ(ask(port, "{\"cmd\":\"quit\",\"id\":15}"), "{\"id\":15,\"ok\":true}\n");
    runner.join();
    EXPECT_EQ(run.exit_status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
}

// 2 x 2 blocks of a picture (at even positions) whose four pixels are not
// all alike: none in a native picture doubled, many in one drawn at 2x.
size_t mixed_blocks(const png_picture::Picture& p) {
    size_t mixed = 0;
    const auto at = [&](int x, int y) { return &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3]; };
    for (int y = 0; y + 1 < p.height; y += 2)
        for (int x = 0; x + 1 < p.width; x += 2) {
            const unsigned char* a = at(x, y);
            for (const unsigned char* b : {at(x + 1, y), at(x, y + 1), at(x + 1, y + 1)})
                if (!std::equal(a, a + 3, b)) {
                    ++mixed;
                    break;
                }
        }
    return mixed;
}

// How the OpenGL renderer keeps the scaled picture: the whole VRAM surface
// at 2x, or (forced) VRAM at 1x with a high-resolution window over the
// displayed columns.
struct GlRunCase {
    const char* name;
    const char* window_switch;  // PSX_GL_HIRES_WINDOW
    int windowed;               // video_info's "windowed"
};

void PrintTo(const GlRunCase& row, std::ostream* out) { *out << row.name; }

class OpenGlRun : public PictureCommandsE2E, public ::testing::WithParamInterface<GlRunCase> {};

// kelvane-run with the OpenGL renderer, as a new user starts it under a
// display: the renderer front reports the backend it draws with, and the
// high-resolution screenshot is the picture drawn at the internal scale.
TEST_P(OpenGlRun, OpenGlRunAnswersAsTheOpenGlBackend) {
#ifndef KELVANE_XVFB_RUN
    GTEST_SKIP() << "xvfb-run is not installed";
#else
    const GlRunCase& row = GetParam();
    const int port = test_free_loopback_port();
    ProcessResult run;
    const fs::path program = old_cwd_ / KELVANE_RUN_PROGRAM, disc = old_cwd_ / DEMO_DISC_CUE;
    // The GL driver's system libraries keep allocations LeakSanitizer cannot
    // follow (as for the GL test programs).
    ProcessOptions options;
    options.set_env = {"LSAN_OPTIONS=suppressions=" KELVANE_LSAN_GL_SUPP ":use_tls=0",
                       std::string("PSX_GL_HIRES_WINDOW=") + row.window_switch};
    std::thread runner([&] {
        run = process_run({KELVANE_XVFB_RUN, "-a", program.string(), "--renderer", "opengl", "--scale", "2", "--disc",
                           disc.string(), "--frames", "20000", "--debug-port", std::to_string(port)},
                          options);
    });
    wait_past_frame(port, 300, 3000);
    const std::string info = ask(port, "{\"cmd\":\"video_info\",\"id\":2}");
    EXPECT_TRUE(has(info, "\"backend\":\"opengl\",")) << info;
    EXPECT_TRUE(has(info, "\"windowed\":" + std::to_string(row.windowed) + ",")) << info;
    const std::string shot = ask(port, "{\"cmd\":\"screenshot_hires\",\"id\":3,\"path\":\"hires.png\"}");
    EXPECT_TRUE(has(shot, "\"width\":640,\"height\":480,\"scale\":2}")) << shot;
    const png_picture::Picture p = png_picture::load_png("hires.png");
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
    EXPECT_GT(mixed_blocks(p), 500u) << "edges drawn at 2x, not a native picture doubled";
    EXPECT_EQ(ask(port, "{\"cmd\":\"quit\",\"id\":4}"), "{\"id\":4,\"ok\":true}\n");
    runner.join();
    EXPECT_EQ(run.exit_status, 0) << run.err.substr(run.err.size() > 2000 ? run.err.size() - 2000 : 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Surfaces, OpenGlRun,
                         ::testing::Values(GlRunCase{"VramSurface", "0", 0}, GlRunCase{"HighResolutionWindow", "1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace picture_commands_e2e_test
