// Reviewed golden pictures of the widescreen layer through the software
// rasterizer: a synthetic 4:3 scene drawn native-wide at 16:9 (426 columns,
// the HUD moved into the side bands) and the projection-mode HUD squash.
// A missing golden file is written next to the test binary for review.
#include "ws_fixture.h"

#include "gpu/sw_raster.h"
#include "render.h"

#include <stb/stb_image.h>

#include <string>
#include <vector>

namespace {

const std::string kGolden = std::string(KELVANE_SOURCE_DIR) + "/tests/gpu/ws/golden/";

class WsGolden : public WsTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        render_use_backend(sw_backend_ops());
        sw_set_exact_mode(0);
        sw_texture_filter(0);
        backend_set_wide_surface(0, 0);
        gpu_module_reset();
        backend_set_scale(1);
        reset_widescreen();
        gpu_ws_set_full_2d(true);
        gp0({0xE3000000, 0xE4000000 | 319 | 239 << 10, 0xE5000000});
    }
    void TearDown() override {
        backend_set_wide_surface(0, 0);
        backend_set_scale(1);
        WsTest::TearDown();
    }
    static u32 xy(int x, int y) { return static_cast<u32>(y & 0xFFFF) << 16 | static_cast<u32>(x & 0xFFFF); }

    // The 4:3 world: sky, a ground quad and two shapes, one reaching past
    // the left edge; drawn the same way in both modes.
    static void world() {
        gp0({0x60401810, xy(0, 0), xy(320, 240)});                        // full-screen sky
        gp0({0x38206020, xy(-60, 140), 0x00104010, xy(380, 140),          // ground, wider
             0x00408040, xy(-60, 240), 0x00206020, xy(380, 240)});        //   than 4:3
        gp0({0x3000C0FF, xy(160, 60), 0x000060C0, xy(120, 170), 0x00004080, xy(200, 170)});
        gp0({0x200080C0, xy(-40, 110), xy(20, 110), xy(-10, 170)});       // cut by the edge
        gp0({0x40FFFFFF, xy(0, 140), xy(319, 140)});                      // horizon line
    }
    static void hud() {
        gp0({0x600000E0, xy(8, 8), xy(40, 12)});    // health bar, top left
        gp0({0x7800E0E0, xy(296, 8)});              // 16 x 16 icon, top right
        gp0({0x70E0E0E0, xy(156, 222)});            // 8 x 8 marker, bottom centre
        gp0({0x7000E000, xy(304, 224)});            // 8 x 8 marker, bottom right
    }

    static GpuRenderImage read(int width, bool wide) {
        GpuRenderImage img;
        img.width = width;
        img.height = 240;
        std::vector<u32> argb(static_cast<size_t>(width) * 240);
        const int n = wide ? backend_render_wide_display(argb.data(), width * 4, 0, 0, 240)
                           : backend_render_display_hires(argb.data(), width * 4, 0, 0, 320, 240);
        img.ok = n > 0;
        img.rgb.resize(argb.size() * 3);
        for (size_t i = 0; i < argb.size(); ++i) {
            img.rgb[i * 3] = static_cast<u8>(argb[i] >> 16);
            img.rgb[i * 3 + 1] = static_cast<u8>(argb[i] >> 8);
            img.rgb[i * 3 + 2] = static_cast<u8>(argb[i]);
        }
        return img;
    }

    static void compare(const GpuRenderImage& img, const std::string& name) {
        ASSERT_TRUE(img.ok) << name;
        int w = 0, h = 0, n = 0;
        stbi_uc* golden = stbi_load((kGolden + name + ".png").c_str(), &w, &h, &n, 3);
        if (!golden) {
            const std::string out = std::string(KELVANE_BINARY_DIR) + "/" + name + ".png";
            gpu_render_write_png(out, img);
            FAIL() << "no golden picture; wrote " << out << " for review";
        }
        EXPECT_EQ(w, img.width) << name;
        EXPECT_EQ(h, img.height) << name;
        if (w == img.width && h == img.height) {
            int differing = 0;
            for (size_t i = 0; i < img.rgb.size(); ++i) differing += golden[i] != img.rgb[i];
            EXPECT_EQ(differing, 0) << name;
        }
        stbi_image_free(golden);
    }
};

TEST_F(WsGolden, NativeWideSceneWithHudInTheBands) {
    // With a sprite anchor configured, the corner rule moves rectangles only:
    // the HUD goes into the bands, the world's polygons stay where they are.
    gpu_ws_set_nw_hud_corners(true);
    gpu_ws_set_display_aspect(16, 9, 0x1F800000, 0, 2);
    ASSERT_EQ(gpu_ws_surface_width(), 426);
    world();
    hud();
    compare(read(426, true), "native_wide_169");
}

TEST_F(WsGolden, ProjectionSquashesTheHud) {
    constexpr u32 OT = 0x80070000u;
    // The HUD as an ordering table: a panel one slot behind four "letters"
    // at the top right, and a bar on a frame at the bottom left.
    const std::vector<std::vector<u32>> pkts = {
        {},
        {0x60303030, xy(230, 8), xy(84, 24)},
        {0x60202020, xy(8, 206), xy(104, 16)},
        {},
        {0x70F0F0F0, xy(238, 16)},
        {0x70F0F0F0, xy(252, 16)},
        {0x70F0F0F0, xy(266, 16)},
        {0x70F0F0F0, xy(280, 16)},
        {0x6000C000, xy(12, 210), xy(70, 8)},
    };
    std::vector<u32> addrs;
    u32 a = OT;
    for (const auto& p : pkts) {
        addrs.push_back(a);
        a += 4 * static_cast<u32>(1 + p.size());
    }
    for (size_t i = 0; i < pkts.size(); ++i) {
        const u32 next = i + 1 < pkts.size() ? (addrs[i + 1] & 0xFFFFFF) : 0xFFFFFF;
        mem_write32(addrs[i], static_cast<u32>(pkts[i].size()) << 24 | next);
        for (size_t k = 0; k < pkts[i].size(); ++k)
            mem_write32(addrs[i] + 4 + 4 * static_cast<u32>(k), pkts[i][k]);
    }
    gpu_ws_set_auto_ui_squash(true);
    gpu_ws_set_display_aspect(16, 9, 0, 1, 1);
    world();
    gpu_ws_prescan_ordering_table(OT);
    ASSERT_EQ(gpu_ws_ui_item_count(), 7);
    for (size_t i = 0; i < pkts.size(); ++i) {
        if (pkts[i].empty()) continue;
        gpu_set_gp0_source_addr(addrs[i] + 4);
        for (u32 w : pkts[i]) gpu_write_gp0(w);
    }
    gpu_set_gp0_source_addr(0xFFFFFFFFu);
    gp0({0x70E0E0E0, xy(156, 222)});  // not in the table: the thirds rule
    compare(read(320, false), "projection_hud_squash");
}

}  // namespace
