// Precise-vertex hand-off without precise geometry: every triangle clears
// the per-draw slots, and weights are counted by why they were not sent.
#include "gpu_fixture.h"

#include "gpu/gpu_diag.h"

namespace {

using PgxpHandoff = GpuTest;

// Feeds GP0 words to the GPU and checks the logged backend calls, the weight counters and the
// diagnostics switches. The first test sends a quad, which is drawn as the triangles (0,0) (10,0)
// (0,10) and (0,10) (10,0) (10,10), both preceded by cleared weights and subpixel vertices.
// Environment variables outlive a test, as does texture correction, so the tests switch them off
// again at the end.
TEST_F(PgxpHandoff, EveryTriangleClearsSubpixelAndWeights) {
    EXPECT_EQ(feed("gp0 e3000000 e407ffff\n"
                   "gp0 28000000 00000000 0000000a 000a0000 000a000a\n"),
              "set_draw_area 0 0 0 0\nset_draw_area 0 0 1023 511\n"
              "set_semi_transparency 0 0\n"
              "set_vertex_w 0 0 0 0\nset_subpixel_vertices 0 0 0 0 0 0 0\n"
              "draw_flat_triangle 0 0 10 0 0 10 0x0000\n"
              "set_vertex_w 0 0 0 0\nset_subpixel_vertices 0 0 0 0 0 0 0\n"
              "draw_flat_triangle 0 10 10 0 10 10 0x0000\n");
}

TEST_F(PgxpHandoff, WeightStatisticsCountTheReason) {
    const std::string tri = "gp0 e3000000 e407ffff\n"
                            "gp0 24000000 00000000 00000000 00000010 00000000 00100000 00000000\n";
    feed(tri);
    u64 attempts, armed, no_correction, no_source, no_depth;
    gpu_vertex_w_stats(&attempts, &armed, &no_correction, &no_source, &no_depth);
    EXPECT_EQ(attempts, 1u);
    EXPECT_EQ(no_correction, 1u);

    // Texture correction survives the GPU's own reset: it is a diagnostics switch.
    gpu_set_texture_correction(1);
    EXPECT_EQ(gpu_texture_correction(), 1);
    gp0({0xE3000000u, 0xE407FFFFu});
    gp0({0x24000000u, 0, 0, 0x10, 0, 0x100000u, 0});
    // A null pointer skips a counter. This triangle came without gpu_set_gp0_source_addr, so it
    // counts under no_source.
    gpu_vertex_w_stats(&attempts, nullptr, nullptr, &no_source, nullptr);
    EXPECT_EQ(no_source, 1u);
    const u32 words[] = {0x24000000u, 0, 0, 0x10, 0, 0x100000u, 0};
    for (u32 i = 0; i < 7; ++i) {
        // The address is set before its word and steps by 4 bytes, as for words side by side in
        // RAM. With a source known, the reason becomes no_depth.
        gpu_set_gp0_source_addr(0x80010000u + 4u * i);
        gpu_write_gp0(words[i]);
    }
    gpu_vertex_w_stats(&attempts, &armed, nullptr, nullptr, &no_depth);
    // Reading does not clear the counters: three triangles so far, one per reason.
    EXPECT_EQ(attempts, 3u);
    EXPECT_EQ(no_depth, 1u);  // the shadow has no depths
    EXPECT_EQ(armed, 0u);
    gpu_set_texture_correction(0);
}

TEST_F(PgxpHandoff, ProjectionCorrectionSwitchResetsItsCount) {
    gpu_ws_set_projection_correction(1);
    // Starts at 99 so that the 0 below must have been written.
    u64 n = 99;
    EXPECT_EQ(gpu_projection_vertex_count(&n), 1);
    EXPECT_EQ(n, 0u);
    gpu_ws_set_projection_correction(0);
    EXPECT_EQ(gpu_projection_vertex_count(nullptr), 0);
}

}  // namespace

namespace {

TEST(GpuDiagSwitches, DirtyVerifyNeedsAValueNotBeginningWithZero) {
    const struct {
        const char* value;
        int on;
    } cases[] = {{"1", 1}, {"yes", 1}, {"0", 0}, {"0x1", 0}, {"", 0}, {nullptr, 0}};
    for (const auto& c : cases) {
        if (c.value)
            setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1);
        else
            unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
        // Drops the cached environment, so that the value just set is the one read.
        env_cache_reset();
        EXPECT_EQ(gpu_vram_dirty_verify_enabled(), c.on) << (c.value ? c.value : "(unset)");
    }
    unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
    env_cache_reset();
}

}  // namespace
