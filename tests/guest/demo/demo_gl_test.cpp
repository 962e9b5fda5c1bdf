// The demo on the OpenGL renderer: kelvane-run's machine boots the demo disc
// on a hidden OpenGL window, and the intro's and the scene's pictures match
// the software renderer's run: a pixel may differ by one 5-bit step per
// channel, or take a neighbour's colour (an edge or a texel one pixel off).
// The intro (sprites and rectangles) stays within 1 % of its pixels; the 3D
// scene's textured floor, whose texture coordinates the two rasterizers step
// differently, within 8 %, a few dozen pixels two texels off.
#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "tests/png_picture.h"
#include "runner.h"

namespace demo_gl_test {
namespace {

namespace fs = std::filesystem;

constexpr u32 kIntroFrame = 150, kSceneFrame = 240;

using png_picture::Comparison;
using png_picture::compare_within_step;
using png_picture::load_png;
using png_picture::Picture;

RunnerResult run(bool opengl, const fs::path& folder) {
    RunnerConfig c;
    c.bios = KELVANE_BINARY_DIR "/bios/openbios.bin";
    c.disc = DEMO_DISC_CUE;
    c.frames = kSceneFrame;
    c.opengl = opengl;
    const std::string tag = opengl ? "gl" : "sw";
    c.shots.push_back({kIntroFrame, (folder / (tag + "_intro.png")).string()});
    c.shots.push_back({kSceneFrame, (folder / (tag + "_scene.png")).string()});
    testing::internal::CaptureStdout();
    RunnerResult r = runner_run(c);
    testing::internal::GetCapturedStdout();
    return r;
}

TEST(DemoOnOpenGl, IntroAndSceneMatchTheSoftwareRun) {
    struct Bound {
        const char* name;
        size_t percent, unexplained;
    };
    const Bound bounds[] = {{"intro", 1, 0}, {"scene", 8, 64}};
    const fs::path folder = fs::temp_directory_path() / ("kelvane-demo-gl-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const RunnerResult sw = run(false, folder);
    ASSERT_TRUE(sw.ok) << sw.error;
    const RunnerResult gl = run(true, folder);
    ASSERT_TRUE(gl.ok) << gl.error;
    EXPECT_EQ(gl.shots_failed, 0u);
    for (const Bound& b : bounds) {
        const char* name = b.name;
        const Picture want = load_png(folder / (std::string("sw_") + name + ".png"));
        const Picture got = load_png(folder / (std::string("gl_") + name + ".png"));
        ASSERT_FALSE(want.rgb.empty()) << name;
        ASSERT_EQ(got.width, want.width) << name;
        ASSERT_EQ(got.height, want.height) << name;
        const Comparison c = compare_within_step(want, got);
        const size_t pixels = static_cast<size_t>(want.width) * want.height;
        EXPECT_LE(c.unexplained, b.unexplained) << name;
        EXPECT_LE(c.differing * 100, pixels * b.percent) << name << ": " << c.differing << " of " << pixels;
        std::printf("%s: %zu of %zu pixels beyond a step, %zu unexplained\n", name, c.differing, pixels,
                    c.unexplained);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace
}  // namespace demo_gl_test
