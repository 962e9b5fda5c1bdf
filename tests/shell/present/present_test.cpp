// Frame presentation on the SDL road over the scripted window layer, with
// the software GPU's display registers and VRAM: where the picture lands in
// the output, the blank display, the 24-bit read-out, the slow-present
// vsync fallback, the present ring and the software surface's sizes.
#include "shell/present/present.h"

#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/mdec.h"
#include "gpu/renderer.h"
#include "gpu/sw_raster.h"
#include "platform/host_window_double.h"
#include "shell/host/host_state.h"
#include "shell/netplay/netplay.h"
#include "shell/frame/pacing.h"
#include "shell/launcher/port_settings.h"
#include "shell/startup/resolution.h"
#include "shell/shell_service.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

namespace present_test {
namespace {


class Present : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("PS1_BRASKEL_OUTPUT_ASPECT");
        env_.unset("PS1_BRASKEL_FILL_SCREEN");
        env_.unset("PSX_FRAME_BLEND");
        shell_port_settings_reset();
        reset();
        render_select_backend(RENDERER_SOFTWARE);
        gpu_reset(1);
        gpu_write_gp1(0x03000000u);              // display on
        gpu_write_gp1(0x08000001u);              // 320 x 240 NTSC
        gpu_write_gp0(0x020000FFu);              // fill: red
        gpu_write_gp0(0x00000000u);              // at 0, 0
        gpu_write_gp0(0x01E00140u);              // 320 x 480
        DisplayArea area{};
        gpu_get_display_area(&area);
        red_ = gpu_display_pixel_argb(&area, 0, 0);
        ASSERT_NE(red_, 0xFF000000u);
    }
    void TearDown() override {
        shell_teardown_for_present();
        reset();
        shell_port_settings_reset();
    }
    static void reset() {
        shell_host_reset_for_tests();
        shell_resolution() = ShellResolution{};
        present_reset_for_tests();
        pacing_reset_for_tests();
        shell_set_native_wide(false);
        shell_clear_boot_hold();
    }
    static void shell_teardown_for_present() {
        ShellHost& host = shell_host();
        if (host.texture) host_destroy_texture(host.texture);
        if (host.renderer2d) host_destroy_renderer(host.renderer2d);
        if (host.window) host_destroy_window(host.window);
        host.texture = nullptr;
        host.renderer2d = nullptr;
        host.window = nullptr;
    }
    void open_window(int w, int h) {
        ASSERT_TRUE(host_video_init());
        shell_host().window = host_create_window("t", w, h, HOST_WINDOW_RESIZABLE);
    }
    HostWindowDoubleRenderer& renderer() { return *host_window_double_renderer(shell_host().renderer2d); }
    u32 target_pixel(int x, int y) {
        HostWindowDoubleRenderer& r = renderer();
        return r.target[static_cast<size_t>(y) * r.target_w + x];
    }
    HostRect last_dst() {
        HostRect dst{};
        EXPECT_TRUE(present_last_rects(nullptr, &dst));
        return dst;
    }

    ScopedEnv env_;
    HostWindowDoubleScope windows_;
    u32 red_ = 0;
};

TEST_F(Present, PictureIsPlacedInOutputPixels) {
    struct Case {
        const char* name;
        int window_w, window_h;
        const char* aspect;  // PS1_BRASKEL_OUTPUT_ASPECT, null: unset
        const char* fill;    // PS1_BRASKEL_FILL_SCREEN
        bool fit;
        u32 vrange;          // GP1 0x07 (0: 240 rows)
        HostRect dst;
    } cases[] = {
        {"FourThreeFills640x480", 640, 480, nullptr, nullptr, false, 0, {0, 0, 640, 480}},
        {"FourThreePillarboxed", 1280, 720, nullptr, nullptr, false, 0, {160, 0, 960, 720}},
        {"SixteenNineFills720p", 1280, 720, "16:9", nullptr, false, 0, {0, 0, 1280, 720}},
        {"SixteenNineLetterboxed", 640, 480, "16:9", nullptr, false, 0, {0, 60, 640, 360}},
        {"FillScreen", 1280, 720, nullptr, "1", false, 0, {0, 0, 1280, 720}},
        {"FitWith100Rows", 640, 480, nullptr, nullptr, true, 16u | 116u << 10, {0, 140, 640, 200}},
        {"FitWith191Rows", 640, 480, nullptr, nullptr, true, 16u | 207u << 10, {0, 49, 640, 382}},
        {"FitWith224RowsFullHeight", 640, 480, nullptr, nullptr, true, 24u | 248u << 10, {0, 0, 640, 480}},
        {"FillIgnoresFewRows", 640, 480, nullptr, "1", true, 16u | 116u << 10, {0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        env_.set("PS1_BRASKEL_OUTPUT_ASPECT", c.aspect ? std::optional<std::string>(c.aspect) : std::nullopt);
        env_.set("PS1_BRASKEL_FILL_SCREEN", c.fill ? std::optional<std::string>(c.fill) : std::nullopt);
        shell_port_settings_reset();
        shell_set_native_wide(c.fit);
        shell_clear_boot_hold();  // the game's entry is never reached here
        if (c.vrange) gpu_write_gp1(0x07000000u | c.vrange);
        open_window(c.window_w, c.window_h);
        ASSERT_TRUE(present_frame());
        const HostRect d = last_dst();
        EXPECT_EQ(d.x, c.dst.x);
        EXPECT_EQ(d.y, c.dst.y);
        EXPECT_EQ(d.w, c.dst.w);
        EXPECT_EQ(d.h, c.dst.h);
        // The window shows red inside the rectangle and black outside it.
        EXPECT_EQ(target_pixel(d.x + d.w / 2, d.y + d.h / 2), red_);
        if (d.x > 0) EXPECT_EQ(target_pixel(d.x - 1, c.window_h / 2), 0xFF000000u);
        if (d.y > 0) EXPECT_EQ(target_pixel(c.window_w / 2, d.y - 1), 0xFF000000u);
        EXPECT_EQ(renderer().presents, 1);
    }
}

TEST_F(Present, GuardRowBelowThePictureIsBlack) {
    open_window(640, 480);
    ASSERT_TRUE(present_frame());  // 240 red rows in the texture
    gpu_write_gp1(0x07000000u | 16u | 116u << 10);  // then 100 rows
    ASSERT_TRUE(present_frame());
    // The texture's row 100 (below the picture) is read back through a
    // one-row source rectangle drawn over the whole window.
    HostRect row{0, 100, 320, 1};
    present_render_texture(shell_host().renderer2d, shell_host().texture, &row, nullptr);
    EXPECT_EQ(target_pixel(320, 240), 0xFF000000u);
    row.y = 99;
    present_render_texture(shell_host().renderer2d, shell_host().texture, &row, nullptr);
    EXPECT_EQ(target_pixel(320, 240), red_);
}

TEST_F(Present, FewRowsShrinkOnTheLogicalBranch) {
    // A window whose output size is unknown (0 x 0) places the picture in
    // logical coordinates: 224 rows with the fit flag are 448 tall, centred.
    shell_set_native_wide(true);
    shell_clear_boot_hold();
    gpu_write_gp1(0x07000000u | 24u | 248u << 10);
    open_window(640, 480);
    HostWindowDoubleWindow& w = *host_window_double_window(shell_host().window);
    w.w = w.h = 0;
    ASSERT_TRUE(present_frame());
    const HostRect d = last_dst();
    EXPECT_EQ(d.x, 0);
    EXPECT_EQ(d.y, 16);
    EXPECT_EQ(d.w, 640);
    EXPECT_EQ(d.h, 448);
}

TEST_F(Present, DisabledDisplayIsBlackOnceUntilARedraw) {
    open_window(640, 480);
    gpu_write_gp1(0x03000001u);  // display off
    const u64 records = present_ring_count();
    EXPECT_TRUE(present_frame());
    EXPECT_TRUE(present_frame());
    EXPECT_TRUE(present_frame());
    EXPECT_EQ(renderer().presents, 1);
    EXPECT_EQ(target_pixel(320, 240), 0xFF000000u);
    present_request_redraw();  // a state load
    EXPECT_TRUE(present_frame());
    EXPECT_EQ(renderer().presents, 2);
    // Every frame logs a blank record.
    ASSERT_EQ(present_ring_count(), records + 4);
    PresentRecord r{};
    ASSERT_TRUE(present_ring_entry(records + 3, &r));
    EXPECT_EQ(r.kind, 0);
    // Turned on again: the picture.
    gpu_write_gp1(0x03000000u);
    EXPECT_TRUE(present_frame());
    EXPECT_EQ(renderer().presents, 3);
    ASSERT_TRUE(present_ring_entry(records + 4, &r));
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.display_w, 320);
    EXPECT_EQ(r.display_h, 240);
}

u64 g_mdec_now = 0;
u64 mdec_clock() { return g_mdec_now; }

TEST_F(Present, Depth24ReadOutBlanksTheMovieStartAndTheTrailingMargin) {
    gpu_write_gp1(0x08000011u);  // 320 x 240, 24-bit
    gpu_write_gp0(0x02FFFFFFu);  // fill white: every byte non-zero
    gpu_write_gp0(0x00000000u);
    gpu_write_gp0(0x01E00200u);
    DisplayArea area{};
    gpu_get_display_area(&area);
    ASSERT_EQ(area.width, 320);
    ASSERT_TRUE(area.depth24);
    present_set_depth24_margin(8);

    // An MDEC decode starting while the display is 24-bit: the movie's first
    // two frames are black.
    mdec_init();
    mdec_set_cycle_source(mdec_clock);
    g_mdec_now = 1000000;
    movie_start_detect(1);
    mdec_write_command(0x30000001u);  // decode, 24-bit, one word
    mdec_write_command(0xFE00FE00u);
    ASSERT_TRUE(mdec_active_within(3));
    movie_start_detect(1);

    std::vector<u32> buffer(static_cast<size_t>(area.frame_height) * 320, 0x12345678u);
    for (int frame = 0; frame < 3; ++frame) {
        SCOPED_TRACE(frame);
        present_read_display24(&area, buffer.data(), 320);
        const u32* row = &buffer[static_cast<size_t>(area.top_offset + 10) * 320];
        if (frame < 2) {
            EXPECT_EQ(row[0], 0xFF000000u);
            EXPECT_EQ(row[200], 0xFF000000u);
            continue;
        }
        EXPECT_NE(row[0], 0xFF000000u);
        EXPECT_NE(row[311], 0xFF000000u);
        for (int x = 312; x < 320; ++x) EXPECT_EQ(row[x], 0xFF000000u) << x;
    }
    mdec_set_cycle_source(nullptr);
    mdec_init();
    movie_start_detect(0);

    // Without a margin the whole row shows.
    present_set_depth24_margin(0);
    present_read_display24(&area, buffer.data(), 320);
    EXPECT_NE(buffer[static_cast<size_t>(area.top_offset + 10) * 320 + 319], 0xFF000000u);
}

TEST_F(Present, ThreeSlowPresentsTurnVsyncOffForGood) {
    open_window(640, 480);
    ASSERT_TRUE(present_frame());
    host_set_render_vsync(shell_host().renderer2d, 1);
    windows_->present_ms = 251;
    present_frame();
    present_frame();
    EXPECT_FALSE(present_vsync_disabled());
    EXPECT_EQ(renderer().vsync, 1);
    present_frame();
    EXPECT_TRUE(present_vsync_disabled());
    EXPECT_EQ(renderer().vsync, 0);
    windows_->present_ms = 250;
    present_frame();
    EXPECT_TRUE(present_vsync_disabled());
}

TEST_F(Present, SoftwareSurfaceSizes) {
    // 16:9 at internal scale 2: a logical presentation of 1706 x 960 and a
    // texture of 1280 x 1152.
    testing::internal::CaptureStdout();
    ASSERT_EQ(shell_set_display_aspect(16, 9, false), 1);
    shell_resolution().internal_scale = 2;
    open_window(640, 480);
    ASSERT_EQ(present_sw_setup(), 0);
    EXPECT_EQ(renderer().logical_w, 1706);
    EXPECT_EQ(renderer().logical_h, 960);
    EXPECT_EQ(shell_host().texture_w, 1280);
    EXPECT_EQ(shell_host().texture_h, 1152);
    EXPECT_EQ(shell_host().present_buffer.size(), 4u * 368640u);
    ASSERT_EQ(shell_set_display_aspect(4, 3, false), 1);
    testing::internal::GetCapturedStdout();

    // Scale 8: the staging buffer's factor is capped at 4.
    TearDown();
    SetUp();
    shell_resolution().internal_scale = 8;
    open_window(640, 480);
    ASSERT_EQ(present_sw_setup(), 0);
    EXPECT_EQ(shell_host().present_buffer.size(), 16u * 368640u);
    // The buffer only grows.
    EXPECT_TRUE(present_alloc_buffer(100));
    EXPECT_EQ(shell_host().present_buffer.size(), 16u * 368640u);
}

u32 be32(const std::string& s, size_t at) {
    return static_cast<u32>(static_cast<u8>(s[at])) << 24 | static_cast<u32>(static_cast<u8>(s[at + 1])) << 16 |
           static_cast<u32>(static_cast<u8>(s[at + 2])) << 8 | static_cast<u32>(static_cast<u8>(s[at + 3]));
}

TEST_F(Present, PresentShotWritesTheWindowAndReportsFailures) {
    char dir[] = "/tmp/kelvane_shot_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/shot.png";
    open_window(640, 480);
    const s32 seq = shell_present_shot_seq();
    ASSERT_EQ(shell_request_present_shot(path.c_str()), 1);
    ASSERT_TRUE(present_frame());
    EXPECT_EQ(shell_present_shot_seq(), seq + 1);
    EXPECT_EQ(shell_present_shot_ok(), 1);
    std::ifstream in(path, std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 480 rows of 1 + 640 x 3 bytes in 15 stored blocks: 2 + 922,080 + 75 + 4.
    ASSERT_EQ(png.size(), 33u + 12u + 922161u + 12u);
    EXPECT_EQ(png.substr(37, 4), "IDAT");
    EXPECT_EQ(be32(png, 33), 922161u);
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");
    EXPECT_EQ(be32(png, png.size() - 4), 0xAE426082u);

    // A path that cannot be written: false, and the sequence still advances.
    ASSERT_EQ(shell_request_present_shot(dir), 1);  // a folder
    ASSERT_TRUE(present_frame());
    EXPECT_EQ(shell_present_shot_seq(), seq + 2);
    EXPECT_EQ(shell_present_shot_ok(), 0);
    std::remove(path.c_str());
    ::rmdir(dir);
}

TEST_F(Present, FailuresPrintTheirLines) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(present_alloc_buffer(static_cast<size_t>(-1) / 2));
    EXPECT_EQ(present_sw_setup(), -1);  // no window
    open_window(640, 480);
    windows_->renderer_fails = true;
    EXPECT_EQ(present_sw_setup(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("kelvane: failed to allocate " + std::to_string(static_cast<size_t>(-1) / 2) +
                            " present pixels\n"
                            "kelvane: netplay SW present: SDL_CreateRenderer failed: ",
                        0),
              0u)
        << err;
    // A transient failure recovers at the next present.
    windows_->renderer_fails = false;
    EXPECT_TRUE(present_frame());
    EXPECT_EQ(renderer().presents, 1);
}

// The netplay switch without the OpenGL presentation: the software GPU with
// bit-exact rasterization at scale 1, presented through SDL at scale 1; a
// second call only keeps the scale; without a window it reports the failure
// and stays unconfigured.
TEST_F(Present, NetplaySoftwareGpuRunsAtScaleOne) {
    shell_resolution().internal_scale = 2;
    testing::internal::CaptureStderr();
    netplay_sw_gpu_enable();
    EXPECT_FALSE(shell_host().netplay_sw_authority) << "no window: not configured";
    open_window(640, 480);
    netplay_sw_gpu_enable();
    netplay_sw_gpu_enable();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "kelvane: netplay SW GPU forced but present path failed (expect black/empty window \u2014 will "
              "retry)\nkelvane: netplay software GPU (CPU-authoritative VRAM; sim scale 1)\n")
        << err;
    EXPECT_TRUE(shell_host().netplay_sw_authority);
    EXPECT_TRUE(shell_host().forced_cpu_present);
    EXPECT_EQ(sw_get_exact_mode(), 1);
    EXPECT_EQ(render_backend_kind(), RENDERER_SOFTWARE);
    EXPECT_EQ(backend_get_scale(), 1);
    EXPECT_EQ(renderer().logical_h, 480) << "the presenter at scale 1";
    EXPECT_FALSE(netplay_dual_raster_active());
    sw_set_exact_mode(0);
}

}  // namespace
}  // namespace present_test
