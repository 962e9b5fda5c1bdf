// Dynamic resolution while the render thread owns the GL context (Xvfb,
// Mesa): levels travel as command 36, a repeated level is not sent again,
// the statistics answer the last requested level, and a 24-bit display
// takes the context ("depth24") and switches on this thread.
#include "gl/dynres/dynres.h"
#include "gl/gl_frame.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/thread/render_ring.h"
#include "gl/thread/render_thread.h"
#include "gpu/gpu_internal.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dynres_threaded_gl_test {
namespace {

HostWindow* threaded_dynres_window() {
    static HostWindow* window = gl_test_window_make("dynres threaded test", 320, 240);
    return window;
}

u64 records_sent() {
    RenderThreadStats st{};
    render_worker_stats(&st);
    return st.records;
}

int stats_level() {
    DynresStats st;
    dynres_stats(&st);
    return st.level;
}

TEST(DynresThreaded, LevelsTravelAsStepCommandsAndRepeatsAreNotSent) {
    HostWindow* window = threaded_dynres_window();
    ASSERT_NE(window, nullptr);
    std::vector<u16> vram(1024 * 512, 0x1234);
    set_dynamic_resolution(1);
    gl_direct_ops()->set_scale(4);
    testing::internal::CaptureStdout();
    const int ok = gl_renderer_init(window);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(ok, 1) << out;
    ASSERT_EQ(dynres_max_level(), 4);
    render_select_backend(RENDERER_OPENGL);
    gl_direct_ops()->init(vram.data());
    gpu_st.display_depth = 0;
    ASSERT_EQ(render_thread_start(1), 1);
    render_thread_frame_end();

    EXPECT_EQ(stats_level(), 4);  // threaded mode starts at the scale in effect
    const u64 before = records_sent();
    EXPECT_EQ(dynres_set_level(2), 1);
    EXPECT_EQ(dynres_set_level(2), 1);  // the same level again: not sent
    EXPECT_EQ(records_sent() - before, 1u);
    EXPECT_EQ(stats_level(), 2);
    render_ring_drain();
    EXPECT_EQ(gl_r.target_scale, 2);  // the render thread switched

    // A 24-bit display: the context comes to this thread and the switch is
    // made here.
    gpu_st.display_depth = 1;
    EXPECT_EQ(dynres_set_level(1), 1);
    EXPECT_EQ(render_context_held(), 1);
    RenderAcquireRecord last{};
    ASSERT_EQ(render_recent_acquires(&last, 1), 1);
    EXPECT_STREQ(last.reason, "depth24");
    EXPECT_EQ(gl_r.target_scale, 1);
    gpu_st.display_depth = 0;
    render_thread_frame_end();  // the context goes back
    EXPECT_EQ(render_context_held(), 0);
    const u64 again = records_sent();
    EXPECT_EQ(dynres_set_level(3), 1);  // from the level switched on this thread
    EXPECT_EQ(records_sent() - again, 1u);
    render_ring_drain();
    EXPECT_EQ(gl_r.target_scale, 3);

    set_dynamic_resolution(0);
    gl_renderer_shutdown();
    render_select_backend(RENDERER_SOFTWARE);
    gl_direct_ops()->init(nullptr);
    gl_direct_ops()->set_scale(1);
    sw_init(nullptr);
}

}  // namespace
}  // namespace dynres_threaded_gl_test
