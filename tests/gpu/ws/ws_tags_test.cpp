// Native-wide target and tags: retargeting, tag ages, the wide-path decision,
// the backdrop census, the render-pass checkpoint and the diagnostics records.
#include "ws_fixture.h"

#include "gpu/gpu_state.h"
#include "kelvane/abi.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ws_tags_test {
namespace {

// Header address of the one packet these tests use. Its command words start at HDR + 4, which is
// the source address a tag lookup is given.
constexpr u32 HDR = 0x80060000u;

class WsTags : public WsTest {
protected:
    // The header 0x03FFFFFF says three words follow and ends the list. Those words are the same
    // three that cmd_from loads, so a lookup that compares the packet in RAM with the command
    // buffer finds them equal until a test changes one.
    void SetUp() override {
        WsTest::SetUp();
        gpu_ws_set_full_2d(true);
        draw_area(0, 0, 319, 239);
        poke(HDR, {0x03FFFFFF, 0x74808080, 0x00100010, 0x00000000});
    }
    // Keeps just the log lines that contain "wide", in order, so the exact string comparisons
    // below ignore other backend calls but still catch a missing, repeated or reordered wide one.
    static std::string wide_calls() {
        std::string out;
        for (const std::string& l : recording_backend_log())
            if (l.find("wide") != std::string::npos) out += l + "\n";
        return out;
    }
    // Fills the GP0 command state directly, as if a three-word sprite had been fetched from src.
    // Lookups and the wide-path decision can then be called without drawing anything.
    static void cmd_from(u32 src) {
        gpu_st.gp0_cmd_source_addr = src;
        gpu_st.gp0_cmd_buf[0] = 0x74808080;
        gpu_st.gp0_cmd_buf[1] = 0x00100010;
        gpu_st.gp0_cmd_buf[2] = 0;
        gpu_st.gp0_words_needed = 3;
    }
};

TEST_F(WsTags, RetargetFollowsTheDrawnFrameBuffer) {
    gpu_write_gp1(0x05000140);  // display start x 320 seen before
    gpu_write_gp1(0x05000000);
    recording_backend_clear();
    native_wide_169();
    EXPECT_EQ(wide_calls(), "set_wide_surface 426 53\nbegin_wide_buffer 0\n");
    recording_backend_clear();
    draw_area(320, 0, 639, 239);
    // The move to x 320 logs the surface and buffer pair twice. The comparison is exact, so a
    // change in how often draw_area retargets fails here too.
    EXPECT_EQ(wide_calls(), "set_wide_surface 426 53\nbegin_wide_buffer 320\n"
                            "set_wide_surface 426 53\nbegin_wide_buffer 320\n");
    recording_backend_clear();
    projection_169();
    EXPECT_EQ(wide_calls(), "set_wide_window 0 0 0 0\nend_wide_buffer\n");
}

TEST_F(WsTags, TagLivesThreeFrames) {
    gpu_ws_set_display_aspect(16, 9, 0x1F800000, 0, 2);
    CpuContext ctx{};
    ctx.gpr[4] = HDR;
    // The hook takes the packet header from gpr[4]. The tag is made once, before the loop, so only
    // the frame counter changes between lookups: found at frames 0, 1 and 2, gone at 3.
    gpu_ws_vertex_hook(&ctx);
    cmd_from(HDR + 4);
    for (u64 f = 0; f < 4; ++f) {
        frame_counter = f;
        EXPECT_EQ(gpu_ws_packet_tag_lookup(HDR + 4), f < 3 ? 1 : 0) << f;
    }
    gpu_ws_set_display_aspect(16, 9, 0, 0, 0);
    // Back to a frame at which the loop found the tag, so the miss is due to the mode and not to
    // age.
    frame_counter = 0;
    EXPECT_EQ(gpu_ws_packet_tag_lookup(HDR + 4), 0);  // mode 0 never finds tags
}

TEST_F(WsTags, ProjectionTagNeedsTheSameWords) {
    projection_169();
    ASSERT_GE(gpu_ws_tag_packet(HDR, 100, 0, 0), 0);
    cmd_from(HDR + 4);
    EXPECT_EQ(gpu_ws_packet_tag_lookup(HDR + 4), 1);
    gpu_st.gp0_cmd_buf[1] = 0x00100011;  // rewritten in place
    EXPECT_EQ(gpu_ws_packet_tag_lookup(HDR + 4), 0);
}

TEST_F(WsTags, PluginFlagKeepsTaggedPacketOutOfWideBuffer) {
    native_wide_169();
    CpuContext ctx{};
    ctx.gpr[4] = HDR;
    gpu_ws_set_display_aspect(16, 9, 0x1F800000, 0, 2);
    gpu_ws_vertex_hook(&ctx);
    cmd_from(HDR + 4);
    // Checked before the flag is set, so the 0 below can only come from the flag: the packet, the
    // tag and the command state stay the same.
    EXPECT_EQ(gpu_ws_prim_takes_wide_path(), 1);
    gpu_ws_mod_set_packet_flag(HDR, true);
    EXPECT_EQ(gpu_ws_prim_takes_wide_path(), 0);
}

TEST_F(WsTags, RejectedTagRequestsAreCounted) {
    gpu_ws_mod_tag_packet(HDR, 1);      // mode 0
    native_wide_169();
    gpu_ws_mod_tag_packet(HDR + 2, 1);  // unaligned
    // The only one of the three plugin requests that is accepted, which gives 3 calls and 2
    // rejections. The HUD refusal that follows is counted in its own record.
    EXPECT_EQ(gpu_ws_mod_tag_packet(HDR, 1), 0);
    gpu_ws_tag_hud_packet(HDR);  // textured sprite: not an opaque polygon
    TagStats plug, hud;
    gpu_ws_tag_stats(&plug, &hud);
    EXPECT_EQ(plug.tag_calls, 3u);
    EXPECT_EQ(plug.tag_rejected, 2u);
    EXPECT_EQ(hud.tag_rejected, 1u);
    // A refused checked tag returns c - 257, never a slot: c = 300 is beyond
    // 256, so 43; c = 10 is in range with b = 5 below it, so -247 with its
    // lowest byte made 1 (0xFFFFFF09 -> 0xFFFFFF01), -255.
    EXPECT_EQ(gpu_ws_tag_packet_checked(HDR, 0, 10, 300), 43);
    EXPECT_EQ(gpu_ws_tag_packet_checked(HDR, 0, 5, 10), -255);
}

// --- backdrop census ------------------------------------------------------------

TEST_F(WsTags, CensusGridAndShortBackdrop) {
    native_wide_169();
    // A textured 320 x 240 rectangle (untagged, plain path) then a polygon.
    gp0({0x64808080, 0x00000000, 0x00000000, 0x00F00140});
    // The polygon after the rectangle is what makes the census evaluate the frame. The rectangle
    // covers x 0 to 319, so the 4:3 area is 100% covered while both 53-pixel side bands stay at
    // 0%, which is what makes the backdrop short.
    gp0({0x20000000, 0, 0x00000010, 0x00100000});
    BackdropCoverage c;
    gpu_ws_backdrop_coverage(&c);
    EXPECT_EQ(c.evaluations, 1u);
    EXPECT_EQ(c.canon_pct, 100u);
    EXPECT_EQ(c.full, 1u);
    EXPECT_EQ(c.left_pct, 0u);
    EXPECT_EQ(c.right_pct, 0u);
    EXPECT_EQ(c.short_, 1u);
    EXPECT_EQ(c.reveal, 0u);
    // Four frames later a second short frame reveals.
    frame_counter = 4;
    gp0({0x64808080, 0x00000000, 0x00000000, 0x00F00140});
    gp0({0x20000000, 0, 0x00000010, 0x00100000});
    gpu_ws_backdrop_coverage(&c);
    EXPECT_EQ(c.reveal, 1u);
    EXPECT_EQ(c.reveal_frame, 4u);
    // The backdrop then counts as a 2D scene for a few frames.
    EXPECT_EQ(gpu_ws_native_wide_on(), 1);  // full_2d keeps widening on
    gpu_ws_set_full_2d(false);
    gpu_ws_set_gameplay_state(0, nullptr, 0);
    EXPECT_EQ(gpu_ws_is_2d_scene(), 1);
}

TEST_F(WsTags, CensusEightFramesApartDoesNotReveal) {
    native_wide_169();
    // The same two primitives as in the test above, but 8 frames apart instead of 4. Both frames
    // still count as short; only the reveal needs them closer together.
    for (u64 f : {0u, 8u}) {
        frame_counter = f;
        gp0({0x64808080, 0x00000000, 0x00000000, 0x00F00140});
        gp0({0x20000000, 0, 0x00000010, 0x00100000});
    }
    BackdropCoverage c;
    gpu_ws_backdrop_coverage(&c);
    EXPECT_EQ(c.short_frames, 2u);
    EXPECT_EQ(c.reveal, 0u);
}

TEST_F(WsTags, CensusMarksRoundColumnsAndRows) {
    native_wide_169();
    gp0({0x64808080, 0x00000000, 0x00000000, 0x00F00140});  // sets the frame up
    // grid_x0 -53, 54 columns of 8: the last column ends at x 379, so a mark
    // must reach 380 (at least 5 of its pixels) to cover it.
    gpu_ws_backdrop_mark(-53, 0, 373, 240);
    gpu_ws_backdrop_evaluate();
    BackdropCoverage short_right;
    gpu_ws_backdrop_coverage(&short_right);
    EXPECT_EQ(short_right.right_pct, 85u);  // 6 of 7 band columns
    gpu_ws_backdrop_mark(-53, 0, 380, 240);
    gpu_ws_backdrop_evaluate();
    BackdropCoverage c;
    gpu_ws_backdrop_coverage(&c);
    EXPECT_EQ(c.left_pct, 100u);
    EXPECT_EQ(c.right_pct, 100u);
    EXPECT_EQ(c.short_, 0u);
    // The rectangle and the two marks. Evaluating does not clear what was marked, so coverage and
    // count keep growing within a frame.
    EXPECT_EQ(c.rects, 3u);
}

TEST_F(WsTags, CensusCounterGoingBackwardsClearsTheRecord) {
    native_wide_169();
    frame_counter = 10;
    gp0({0x64808080, 0x00000000, 0x00000000, 0x00F00140});
    gp0({0x20000000, 0, 0x00000010, 0x00100000});
    // No backdrop is drawn at frame 5, so an evaluation kept from frame 10 would show up as a
    // nonzero count.
    frame_counter = 5;
    gp0({0x20000000, 0, 0x00000010, 0x00100000});
    BackdropCoverage c;
    gpu_ws_backdrop_coverage(&c);
    EXPECT_EQ(c.evaluations, 0u);
}

// --- checkpoint -------------------------------------------------------------------

TEST_F(WsTags, CheckpointRestoresTagsAndDecision) {
    gpu_ws_set_display_aspect(16, 9, 0x1F800000, 0, 2);
    // Taken after the mode is set but before any tag exists, so the rollback must drop the tag and
    // keep the mode.
    ASSERT_EQ(gpu_state_checkpoint(), 1);
    CpuContext ctx{};
    ctx.gpr[4] = HDR;
    gpu_ws_vertex_hook(&ctx);
    gpu_ws_note_gameplay_frame(60);
    cmd_from(HDR + 4);
    EXPECT_EQ(gpu_ws_packet_tag_lookup(HDR + 4), 1);
    gpu_state_rollback();
    // Loaded again so that the lookup has the same command state as before the rollback, whatever
    // the rollback did to the command buffer.
    cmd_from(HDR + 4);
    EXPECT_EQ(gpu_ws_packet_tag_lookup(HDR + 4), 0);
    WidescreenState s;
    gpu_ws_get_state(&s);
    // The value from before the first tag; the field is unsigned, hence the cast.
    EXPECT_EQ(s.last_tag_frame, static_cast<u32>(-1000));
}

// --- diagnostics -------------------------------------------------------------------

TEST_F(WsTags, BackdropRingKeepsLast512) {
    // 600 events into 512 places drop the first 88, numbers 0 to 87. Each event carries its own
    // number as pc, so the oldest one left is 88, or 0x58, and 0x57 must be gone.
    for (int i = 0; i < 600; ++i) gpu_ws_log_backdrop(static_cast<u32>(i), 1, 0, i, i, 0, 0, 0, 0, 0);
    std::vector<char> buf(1 << 18);
    const int n = gpu_ws_backdrop_ring_json(buf.data(), static_cast<int>(buf.size()));
    const std::string s(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(s.substr(0, 33), "\"seq\":600,\"n\":512,\"ents\":[{\"f\":0,");
    EXPECT_NE(s.find("\"pc\":\"00000058\""), std::string::npos);  // event 88 first
    EXPECT_EQ(s.find("\"pc\":\"00000057\""), std::string::npos);
    EXPECT_EQ(s.back(), ']');
}

TEST_F(WsTags, CensusCsvWithoutRingWritesNothing) {
    const std::string path = std::string(KELVANE_BINARY_DIR) + "/ws_census_none.csv";
    // A file left by an earlier run would make both checks for its absence fail.
    std::remove(path.c_str());
    // The census ring lives for the whole process and only a process where
    // nothing has been recorded yet has none: the check runs in a fresh
    // process (the threadsafe style starts the program again for it).
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if there was no ring before the write call, nothing was written
    // and no file appeared. The flag is global to the process, so the old style is put back
    // afterwards.
    EXPECT_EXIT(
        {
            const bool no_ring = gpu_ws_census_ring() == 0u;
            const int written = gpu_ws_census_write_csv(0, 0xFFFFFFFFu, path.c_str());
            std::exit(no_ring && written == 0 && !std::ifstream(path).good() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
    EXPECT_FALSE(std::ifstream(path).good());
}

}  // namespace

namespace {

struct LayoutCase {
    const char* name;
    s16 x, lo, hi;
    u8 enable;
    // In the table below, the first two values are the extra columns left and right, the third is
    // half their difference, and the last two are padding. The four widths add up to 106, twice
    // 53. With x 20 in 0 to 300 only 20 fit on the left, so the right takes 86 and the third is
    // (20 - 86) / 2 = -33. A range of 0 to 30 has room for 10 + 20, and the other 76 become 38 of
    // padding on each side.
    s32 expected[5];
};

class WsViewLayout : public WsTest, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(WsViewLayout, SplitViewportLayout) {
    const LayoutCase& c = GetParam();
    gpu_ws_set_full_2d(true);
    native_wide_169();
    // The guest values are in place before the split is described, so the first layout call shows
    // that they have no effect until their addresses are set.
    mem_write16(0x80090000u, static_cast<u16>(c.x));
    mem_write16(0x80090002u, static_cast<u16>(c.lo));
    mem_write16(0x80090004u, static_cast<u16>(c.hi));
    mem_write8(0x80090006u, c.enable);
    s32 out[5];
    gpu_ws_view_layout(out);
    EXPECT_EQ(out[0], 53);  // no split description yet
    gpu_ws_set_viewport_split(static_cast<int>(0x80090000u), static_cast<int>(0x80090002u),
                              static_cast<int>(0x80090004u), static_cast<int>(0x80090006u));
    gpu_ws_view_layout(out);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], c.expected[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WsViewLayout,
    ::testing::Values(LayoutCase{"NearLeftBound", 20, 0, 300, 1, {20, 86, -33, 0, 0}},
                      LayoutCase{"NearRightBound", 290, 0, 300, 1, {96, 10, 43, 0, 0}},
                      LayoutCase{"NarrowRangePads", 10, 0, 30, 1, {10, 20, -5, 38, 38}},
                      LayoutCase{"OutsideRange", 400, 0, 300, 1, {53, 53, 0, 0, 0}},
                      LayoutCase{"Disabled", 20, 0, 300, 0, {53, 53, 0, 0, 0}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace

namespace {

class WsBg2d : public WsTest {
protected:
    void SetUp() override {
        WsTest::SetUp();
        gpu_ws_set_full_2d(true);
        gpu_ws_set_bg2d(0x80100000u, 0x80110000u, 0x80120000u, 0x80120004u, 64, 1, 84, 1000);
        mem_write8(0x80100000u + 77, 0);     // first page
        mem_write8(0x80100000u + 78, 3);     // last page
        mem_write8(0x80100000u + 82, 0x80);  // active, no parent
        mem_write8(0x80120000u, 4);          // map size
        mem_write16(0x80120004u, 16);        // layer stride of the map
        // Map cells alternate between blocks 1 and 2, and each tile entry holds 0x1000 plus its
        // own index. A value found in the ring therefore tells which entry it was copied from, and
        // none is zero, so an empty ring cannot match by chance.
        for (u32 i = 0; i < 16; ++i) mem_write8(0x80130000u + i, 1 + (i & 1));
        for (u32 i = 0; i < 1024; ++i) mem_write16(0x80140000u + 2 * i, 0x1000 + i);
    }
    static void map_bases(u32 map, u32 tiles) {
        mem_write32(0x1F800004u, map);
        mem_write32(0x1F800008u, tiles);
    }
};

TEST_F(WsBg2d, NoMapBaseChecksNothing) {
    map_bases(0, 0x80140000u);
    // Starts at -1 so that the 0 below proves the call writes the result even when it checks
    // nothing.
    int bad = -1;
    EXPECT_EQ(gpu_ws_freshfix_validate(&bad), 0);
    EXPECT_EQ(bad, 0);
}

TEST_F(WsBg2d, RefreshFillsTheRingTheCheckThenAgrees) {
    map_bases(0x80130000u, 0x80140000u);
    int bad = 0;
    EXPECT_EQ(gpu_ws_freshfix_validate(&bad), 21 * 18);
    EXPECT_GT(bad, 0);  // the ring is still empty
    native_wide_169();
    gpu_ws_bg2d_refresh();
    // The refresh covers 29 columns, but the check still looks at 21 columns by 18 rows, with or
    // without widening.
    EXPECT_EQ(gpu_ws_freshfix_count(), 4 + 21 + 4);  // 53 extra columns: 4 per side
    EXPECT_EQ(gpu_ws_freshfix_validate(&bad), 21 * 18);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(mem_read16(0x80110000u) & 0xFFFF, 0x1000u + 256u);  // block 1 (512 bytes in), row 0
    // Spoils a single ring cell; a count of exactly 1 shows that the check compares cell by cell.
    mem_write16(0x80110000u, 0xBEEF);
    gpu_ws_freshfix_validate(&bad);
    EXPECT_EQ(bad, 1);
}

TEST_F(WsBg2d, RefreshNeedsNativeWideAndNoAnchor) {
    map_bases(0x80130000u, 0x80140000u);
    gpu_ws_bg2d_refresh();
    EXPECT_EQ(gpu_ws_freshfix_count(), 0);
    native_wide_169();
    // Apart from the anchor and the frame number, this is the setup in which the previous test
    // refreshes 29 columns.
    gpu_ws_set_bg2d_anchor(0x80150000u, 32);
    frame_counter = 1;
    gpu_ws_bg2d_refresh();
    EXPECT_EQ(gpu_ws_freshfix_count(), 0);
}

}  // namespace
}  // namespace ws_tags_test
