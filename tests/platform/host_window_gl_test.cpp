// The SDL2 host layer against a real display server (Xvfb, Mesa).
#include "platform/host_window.h"

#include <gtest/gtest.h>

namespace {

// Exercises the SDL2 window layer on a live display and checks the results by reading them back.
// One test sends a known pattern from memory through a streaming texture and the renderer to an
// image; the other queries displays and creates a GL context. Each test starts video through the
// fixture and releases its own objects, the window last. The windows stay hidden, since nothing
// depends on their being seen.
class HostSdl2 : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_video_init()) << host_get_error(); }
    // SDL stays up until exit: the display libraries it loaded stay named in
    // leak reports, which the gl label suppresses by library.
};

// A streaming texture drawn over a letterboxed logical area of the window's
// own size comes back pixel for pixel.
TEST_F(HostSdl2, RendererUploadsAStreamingTextureAndReadsTheSamePixelsBack) {
    ASSERT_STREQ(host_window_ops()->name, "sdl2");
    HostWindow* window = host_create_window("host test", 64, 48, HOST_WINDOW_HIDDEN);
    ASSERT_NE(window, nullptr) << host_get_error();
    // The driver is chosen when the renderer is created, so the hint has to come before it.
    ASSERT_TRUE(host_set_hint(HOST_HINT_RENDER_DRIVER, "opengl"));
    HostRenderer* renderer = host_create_renderer(window);
    ASSERT_NE(renderer, nullptr) << host_get_error();
    int ow = 0, oh = 0;
    ASSERT_TRUE(host_get_render_output_size(renderer, &ow, &oh));
    // Output and logical size must both be 64 x 48: the scale is then 1 with no bars, and the
    // pixels can be compared one to one.
    ASSERT_EQ(ow, 64);
    ASSERT_EQ(oh, 48);
    ASSERT_TRUE(host_set_render_logical_presentation(renderer, 64, 48, HostLogicalPresentation::Letterbox));

    HostTexture* texture = host_create_texture(renderer, HOST_PIXELFORMAT_ARGB8888, HOST_TEXTUREACCESS_STREAMING, 64, 48);
    ASSERT_NE(texture, nullptr) << host_get_error();
    // Nearest sampling and no blending keep each texel's exact value.
    ASSERT_TRUE(host_set_texture_scale_mode(texture, HostScaleMode::Nearest));
    ASSERT_TRUE(host_set_texture_blend_mode(texture, HostBlendMode::None));
    // Red follows x, green y and blue x ^ y, so a flip, shift or channel swap shows. No channel
    // overflows: x * 4 ends at 252, y * 5 at 235. The pixel at (3, 2) is 0xFF0C0A01.
    std::vector<u32> argb(64 * 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) argb[y * 64 + x] = 0xFF000000u | (u32(x * 4) << 16) | (u32(y * 5) << 8) | u32((x ^ y) & 0xFF);
    ASSERT_TRUE(host_update_texture(texture, nullptr, argb.data(), 64 * 4));
    ASSERT_TRUE(host_set_render_draw_color(renderer, 0, 0, 0, 255));
    ASSERT_TRUE(host_render_clear(renderer));
    ASSERT_TRUE(host_render_texture(renderer, texture, nullptr, nullptr));

    HostImage image;
    ASSERT_TRUE(host_render_read_pixels(renderer, &image)) << host_get_error();
    ASSERT_EQ(image.w, 64);
    ASSERT_EQ(image.h, 48);
    int wrong = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            // The image holds three bytes per pixel in R, G, B order, and rows are stepped by
            // pitch, which need not equal w * 3. Alpha is not compared.
            const u8* p = &image.pixels[static_cast<size_t>(y) * image.pitch + x * 3];
            const u32 want = argb[y * 64 + x];
            if (p[0] != u8(want >> 16) || p[1] != u8(want >> 8) || p[2] != u8(want)) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(host_render_present(renderer));

    host_destroy_texture(texture);
    host_destroy_renderer(renderer);
    host_destroy_window(window);
}

TEST_F(HostSdl2, DisplaysWindowsAndGlContextAnswerInSdl3Terms) {
    const HostDisplayId primary = host_get_primary_display();
    // Display ids count from 1 as in SDL3, where SDL2 counts from 0; 0 means no display, so the
    // query with 0 below must fail.
    ASSERT_EQ(primary, 1u);
    HostDisplayMode mode;
    ASSERT_TRUE(host_get_current_display_mode(primary, &mode));
    EXPECT_EQ(mode.display_id, 1u);
    EXPECT_GT(mode.w, 0);
    EXPECT_EQ(mode.pixel_density, 1.0f);
    HostRect bounds;
    EXPECT_TRUE(host_get_display_bounds(primary, &bounds));
    EXPECT_FALSE(host_get_current_display_mode(0, &mode));

    // GL attributes are global to SDL and are read when the window and context are created. They
    // are reset first to drop earlier settings, and again at the end so that later tests do not
    // inherit a 3.3 core request.
    host_gl_reset_attributes();
    ASSERT_TRUE(host_gl_set_attribute(HostGLAttr::ContextProfileMask, HOST_GL_CONTEXT_PROFILE_CORE));
    ASSERT_TRUE(host_gl_set_attribute(HostGLAttr::ContextMajorVersion, 3));
    ASSERT_TRUE(host_gl_set_attribute(HostGLAttr::ContextMinorVersion, 3));
    HostWindow* window = host_create_window("gl", 32, 32, HOST_WINDOW_OPENGL | HOST_WINDOW_HIDDEN | HOST_WINDOW_RESIZABLE);
    ASSERT_NE(window, nullptr) << host_get_error();
    EXPECT_EQ(host_get_display_for_window(window), 1u);
    HostGLContext context = host_gl_create_context(window);
    ASSERT_NE(context, nullptr) << host_get_error();
    EXPECT_NE(host_gl_get_proc_address("glGetString"), nullptr);
    EXPECT_TRUE(host_gl_destroy_context(context));
    host_gl_reset_attributes();
    host_destroy_window(window);
}

}  // namespace
