// A recorded frame keeps the GL backend's native-wide selection and window
// among its state words, and the native-wide width and margin at its close.
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_render.h"
#include "framegen/frame_gen_settings.h"
#include "gl/gl_internal.h"
#include "gl/gl_renderer.h"
#include "gl/raster/gl_wide.h"
#include "gpu/renderer.h"
#include "tests/gl/gl_test_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace wide_surfaces_recorded_frame_gl_test {
namespace {

TEST(FrameGenRecordWide, StateWordsAndCloseTakeTheNativeWideSurface) {
    static HostWindow* window = gl_test_window_make("frame generation wide test", 320, 240);
    gl_direct_ops()->set_scale(1);
    ASSERT_TRUE(gl_test_renderer_start(window));
    std::vector<u16> vram(1024 * 512, 0);
    const RendererBackendOps* ops = gl_direct_ops();
    ops->init(vram.data());
    frame_gen_record_reset_for_tests();
    frame_gen_plan() = FrameGenPlan{};

    ops->set_wide_surface(427, 53);
    ops->begin_wide_buffer(256);
    ops->set_wide_window(1, 24, 3, 5);
    ASSERT_NE(gl_selected_wide_framebuffer(), 0u);
    frame_gen_recording_reset();
    const FrameGenPool pool = frame_gen_pool();
    const s32* state = frame_gen_record(pool.recording)->state;
    const s32 wide_words[6] = {1, 256, 1, 24, 3, 5};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(state[18 + i], wide_words[i]) << 18 + i;

    frame_gen_record_frame();
    const FrameGenRecordedFrame& closed = *frame_gen_record(pool.recording);
    EXPECT_EQ(closed.wide_width, 427);
    EXPECT_EQ(closed.wide_margin, 53);

    // Released and off: the next record starts with the words at 0.
    ops->set_wide_window(0, 0, 0, 0);
    ops->end_wide_buffer();
    ops->set_wide_surface(0, 0);
    frame_gen_recording_reset();
    const s32* next = frame_gen_record(frame_gen_pool().recording)->state;
    for (int i = 18; i < 24; ++i) EXPECT_EQ(next[i], 0) << i;
    frame_gen_record_frame();
    EXPECT_EQ(frame_gen_record(frame_gen_pool().last)->wide_width, 0);

    frame_gen_record_reset_for_tests();
    frame_gen_settings_reset_for_tests();
    gl_renderer_shutdown();
    ops->init(nullptr);  // the test's VRAM goes with it
}

}  // namespace
}  // namespace wide_surfaces_recorded_frame_gl_test
