// High-resolution windows on a real GPU driver (Xvfb, Mesa): placement with
// its 64-column alignment, reuse, merging, the limits that refuse a window,
// and the once-a-run lines.
#include "gl/hires_windows.h"

#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "platform/host_window.h"
#include "shell/scoped_env.h"
#include "gl_test_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace hires_windows_gl_test {
namespace {

HostWindow* hires_test_window() {
    static HostWindow* window = gl_test_window_make("hires windows test", 320, 240);
    return window;
}

// The renderer in window mode at `scale` under a memory budget (MiB).
class HiresWindows : public ::testing::Test {
protected:
    void start(int scale, const char* budget_mib) {
        env_.set("PSX_GL_HIRES_WINDOW", "1");
        env_.set("PSX_GL_VRAM_BUDGET_MB", budget_mib);
        env_.unset("PSX_GL_MAX_DIM");
        gl_direct_ops()->set_scale(scale);
        testing::internal::CaptureStdout();
        const int ready = gl_renderer_init(hires_test_window());
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(ready, 1) << out;
        ASSERT_EQ(gl_r.gl_hires_window, 1) << out;
    }
    void TearDown() override {
        gl_renderer_shutdown();
        gl_direct_ops()->set_scale(1);
    }
    static std::string placed(int x0, int x1, HighResWindow** out = nullptr) {
        testing::internal::CaptureStdout();
        HighResWindow* win = present_hires_window_place(x0, x1);
        if (out) *out = win;
        return testing::internal::GetCapturedStdout();
    }
    ScopedEnv env_;
};

TEST(HiresWindowLimits, MemoryAndTheGpuLimit) {
    EXPECT_EQ(hires_window_bytes(384, 4), 4096ull * 384 * 16);  // 24 MiB
    EXPECT_TRUE(hires_window_fits(512, 16, 8192, 0, 0, 0));
    EXPECT_FALSE(hires_window_fits(576, 16, 8192, 0, 0, 0));
    EXPECT_FALSE(hires_window_fits(64, 4, 0, 0, 4, 0));  // a fifth window
    EXPECT_FALSE(hires_window_fits(64, 4, 0, 8ull << 20, 1, 5ull << 20));  // 4 + 5 MiB over 8
}

// The pixel at native (x, y) of a window, 0xAABBGGRR.
u32 window_pixel(const HighResWindow& win, int x, int y) {
    const int s = gl_state.scale;
    u32 pixel = 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, win.framebuffer);
    gl.ReadPixels((x - win.x0) * s + s / 2, y * s + s / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &pixel);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return pixel;
}

TEST_F(HiresWindows, PlacementAlignsReusesAndMerges) {
    start(4, "0");
    gl_vram_fill(100, 50, 40, 30, 0x001F);  // red on the 1x target
    HighResWindow* first = nullptr;
    EXPECT_EQ(placed(100, 420, &first),
              "kelvane: GL high-resolution window x=[64,448) at 4x: 1536x2048 (24 MiB; 1 tile)\n");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->x0, 64);
    EXPECT_EQ(first->x1, 448);
    EXPECT_EQ(window_pixel(*first, 120, 60) & 0xFFFFFF, 0x0000F8u);  // seeded from the target
    EXPECT_EQ(window_pixel(*first, 150, 60) & 0xFFFFFF, 0u);
    HighResWindow* inside = nullptr;
    EXPECT_EQ(placed(200, 300, &inside), "");  // no GL work, no line
    EXPECT_EQ(inside, first);
    // A range beyond it: one window over both.
    HighResWindow* merged = nullptr;
    EXPECT_NE(placed(500, 600, &merged).find("x=[64,640) at 4x"), std::string::npos);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(present_hires_window_count(), 1);
    EXPECT_EQ(window_pixel(*merged, 120, 60) & 0xFFFFFF, 0x0000F8u);  // carried from the old window
    TearDown();

    start(4, "0");
    HighResWindow* edge = nullptr;
    placed(1000, 1100, &edge);
    ASSERT_NE(edge, nullptr);
    EXPECT_EQ(edge->x0, 960);
    EXPECT_EQ(edge->x1, 1024);
}

TEST_F(HiresWindows, AFifthDisjointWindowIsRefusedOnce) {
    // 16 MiB: the 3x windows of 64 columns (2.25 MiB) fit beside each other,
    // but no window over two of them does.
    start(3, "16");
    ASSERT_EQ(gl_state.scale, 3);
    for (int x : {0, 512, 256, 768}) {
        HighResWindow* win = nullptr;
        placed(x, x + 64, &win);
        EXPECT_NE(win, nullptr) << x;
    }
    EXPECT_EQ(present_hires_window_count(), 4);
    HighResWindow* fifth = nullptr;
    EXPECT_EQ(placed(960, 1024, &fifth),
              "kelvane: GL high-resolution window [960,1024) at 3x does not fit beside 4 tiles (GPU limit " +
                  std::to_string(gl_r.gl_max_dim) + ", 16 MiB budget); that display presents at 1x\n");
    EXPECT_EQ(fifth, nullptr);
    EXPECT_EQ(placed(960, 1024), "");  // told once a run
    EXPECT_EQ(present_hires_window_count(), 4);
}

}  // namespace
}  // namespace hires_windows_gl_test
