// Renderer front: backend selection, optional slots and the upload bracket.
#include "gpu_fixture.h"

#include "gpu/gpu_diag.h"

#include <cmath>
#include <cstring>

namespace {

using RendererFront = GpuTest;

// Drives the front that passes drawing, upload and display calls to the current backend table, and
// checks the texel bounds computed for textured primitives. A backend is chosen by kind, with
// software as the fallback, or installed directly as a table, which lets the tests record calls or
// run with the null backend. The selected table is shared state, so calls after a switch go to the
// new one. Pixels are checked through direct VRAM access, peeks and GP0 transfers.
TEST_F(RendererFront, UnavailableBackendsFallBackToSoftware) {
    const struct {
        int kind;
        const char* line;
    } cases[] = {
        {RENDERER_VULKAN,
         "kelvane: renderer = vulkan requested but unavailable \u2014 falling back to software\n"},
        {7, ""},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        // Vulkan falls back with a message, the unknown kind 7 without one. Both must leave the
        // kind and the table on software.
        render_select_backend(c.kind);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(render_backend_kind(), RENDERER_SOFTWARE);
        EXPECT_STREQ(render_current_backend()->name, sw_backend_ops()->name);
    }
    render_refresh_backend();  // software stays software
    EXPECT_EQ(render_current_backend(), sw_backend_ops());

    // The OpenGL table is always offered; the start-up falls back when its
    // context cannot be made.
    ::testing::internal::CaptureStdout();
    render_select_backend(RENDERER_OPENGL);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "kelvane: renderer = opengl (opengl)\n");
    EXPECT_EQ(render_backend_kind(), RENDERER_OPENGL);
    EXPECT_STREQ(render_current_backend()->name, "opengl");
    // Puts software back, since the selection above succeeded and would otherwise stay in force.
    render_select_backend(RENDERER_SOFTWARE);
}

TEST_F(RendererFront, OptionalSlotsAreSkippedWhenEmpty) {
    // This table leaves the optional slots empty. The wrappers must then return 0 or null, or do
    // nothing, instead of calling through a null pointer.
    render_use_backend(recording_backend_ops(false));
    EXPECT_EQ(backend_has_wide_display(), 0);
    EXPECT_EQ(backend_render_wide_display(nullptr, 0, 0, 0, 0), 0);
    EXPECT_EQ(backend_wide_dump_full(nullptr, 0, nullptr, nullptr, 0), 0);
    EXPECT_EQ(backend_wide_fill_rows(0, 0, 1, 0), nullptr);
    backend_set_dither(1);
    backend_set_vertex_w(1, 1.0f, 1.0f, 1.0f);
    backend_set_subpixel_vertices(1, 0, 0, 0, 0, 0, 0);
    backend_set_vertex_depth(1, 1, 1, 1);
    backend_set_wide_surface(640, 64);
    backend_hd_upload(1);
    EXPECT_EQ(log_text(), "");

    render_use_backend(recording_backend_ops(true));
    EXPECT_EQ(backend_has_wide_display(), 1);
    backend_render_wide_display(nullptr, 0, 64, 0, 240);
    // A nonzero flag is normalised: 5 is logged as 1.
    backend_hd_upload(5);
    EXPECT_EQ(log_text(), "render_wide_display 64 0 240\nhd_upload 1\n");
}

TEST_F(RendererFront, UploadBracketOnlyAroundGp0Transfers) {
    const u16 px[2] = {1, 2};
    backend_begin_upload(0, 0, 2, 1);
    backend_upload(0, 0, 2, 1, px);
    // The restore carries pixels too but gets no bracket: hd_upload 0 is logged before its pixels,
    // and no further 1 follows.
    backend_upload_restore(4, 4, 2, 1, px);
    EXPECT_EQ(log_text(),
              "hd_upload 1\noversize_upload 0 0 2 1 0001 0002\nhd_upload 0\n"
              "oversize_upload 4 4 2 1 0001 0002\n");
}

TEST_F(RendererFront, InitAttachesVramForReads) {
    gpu_vram()[3 * 1024 + 2] = 0x4321;
    EXPECT_EQ(backend_vram_read(2, 3), 0x4321);
    EXPECT_EQ(gpu_vram_peek(2, 3), 0x4321);
    // Makes pixel (0,0) nonzero, so that x 1024 or y 512 wrapping round to it would give 5 instead
    // of 0.
    gpu_vram()[0] = 5;
    EXPECT_EQ(gpu_vram_peek(1024, 0), 0);  // out of range, not wrapped
    EXPECT_EQ(gpu_vram_peek(0, 512), 0);
    EXPECT_EQ(gpu_vram_peek(-1, 0), 0);
}

TEST_F(RendererFront, NullBackendKeepsVramReadable) {
    render_use_backend(render_null_backend_ops());
    gpu_module_reset();
    // Uploads 2 x 1 pixels to (0,0). The data word holds two pixels, low half first: 0xABCD, then
    // 0x0002. Reading the same rectangle back must return the same word.
    gp0({0xA0000000u, 0x00000000u, 0x00010002u, 0x0002ABCDu});
    gp0({0xC0000000u, 0x00000000u, 0x00010002u});
    EXPECT_EQ(gpu_read_data(), 0x0002ABCDu);
}

TEST(VulkanStubs, PerfJsonWritesEmptyArrayWhenRoomAllows) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // Three bytes just hold "[]" and its terminator, and the result is the length without it. With
    // two bytes nothing is written and the result is 0.
    EXPECT_EQ(vk_perf_json(buf, 3), 2);
    EXPECT_STREQ(buf, "[]");
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(vk_perf_json(buf, 2), 0);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(vk_backend_ops(), nullptr);
    EXPECT_EQ(vk_init(nullptr), 0);
}

}  // namespace

namespace {

TEST(TexelBounds, RectangleCrossingPageCoversIt) {
    const struct {
        int u0, w;
        s32 lo, hi;
    } cases[] = {{250, 10, 0, 255}, {250, 6, 250, 255}, {0, 16, 0, 15}};
    for (const auto& c : cases) {
        s32 b[4];
        // The far edge is exclusive: 250 + 6 ends at texel 255 and stays in the page, while 250 +
        // 10 would reach 259, so the range widens to 0..255. The bounds come as low u, low v, high
        // u, high v.
        render_rect_texel_bounds(c.u0, 0, c.u0 + c.w, 8, b);
        EXPECT_EQ(b[0], c.lo) << c.u0 << "+" << c.w;
        EXPECT_EQ(b[2], c.hi) << c.u0 << "+" << c.w;
        EXPECT_EQ(b[1], 0);
        EXPECT_EQ(b[3], 7);
    }
    s32 b[4];
    render_rect_texel_bounds(32, 0, 0, 0, b);  // mirrored: the near texel is skipped
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[2], 32);
}

TEST(TexelBounds, AffineTriangleDropsTheFarTexel) {
    const int x[3] = {0, 16, 16}, y[3] = {0, 0, 16}, u[3] = {0, 16, 16}, v[3] = {0, 0, 16};
    s32 b[4];
    // Texture coordinates equal screen coordinates here, so pixels 0..15 sample texels 0..15 and
    // the 16 at the far vertices is left out.
    render_triangle_texel_bounds(x, y, u, v, false, b);
    EXPECT_EQ(b[0], 0);
    EXPECT_EQ(b[2], 15);
    EXPECT_EQ(b[1], 0);
    EXPECT_EQ(b[3], 15);
    render_triangle_texel_bounds(x, y, u, v, true, b);  // perspective: no adjustment
    EXPECT_EQ(b[2], 16);
    // Swapping the last two vertices must not change the bound of 15.
    const int xr[3] = {0, 16, 16}, yr[3] = {0, 16, 0};  // reversed winding
    const int ur[3] = {0, 16, 16}, vr[3] = {0, 16, 0};
    render_triangle_texel_bounds(xr, yr, ur, vr, false, b);
    EXPECT_EQ(b[2], 15);
}

}  // namespace
