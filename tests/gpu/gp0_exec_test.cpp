// GP0 command execution: environment commands, fill, copy, transfer set-up,
// the transfer histories and the per-frame bookkeeping.
#include "gpu_fixture.h"

#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"

namespace {

// Feeds GP0 words to the GPU and checks what comes out: backend calls, decoded state, counters,
// transfer histories and per-frame markers. The table runs text scripts on a fresh GPU and
// compares the whole call log, while the other tests write words to the current GPU and read its
// state structures. The tests set frame_counter by hand, because the per-frame markers compare it
// with the frame they last saw.
struct FeedCase {
    const char* name;
    const char* script;
    const char* expected;
};

class Gp0ExecTable : public GpuTest, public ::testing::WithParamInterface<FeedCase> {};

// The log is compared as one string, so an extra, missing or reordered backend call fails; an
// empty expectation proves that the words caused no call.
TEST_P(Gp0ExecTable, BackendCalls) { EXPECT_EQ(feed(GetParam().script), GetParam().expected); }

// Fill colours shrink to 15 bits: 0x123456 has red 0x56 >> 3 = 10, green 6 and blue 2, giving 2 <<
// 10 | 6 << 5 | 10 = 0x08ca. Fill x drops to a multiple of 16 (1023 to 1008) and width rises to
// one (0x3f1 to 1024), but width 0 stays 0. A copy differs: its size 0 means the full 1024 x 512.
// Offsets are signed 11-bit fields, so 0x7ff is -1.
INSTANTIATE_TEST_SUITE_P(
    Commands, Gp0ExecTable,
    ::testing::Values(
        FeedCase{"FillRoundsXDownAndWidthUp", "gp0 02123456 000003ff 00100001",
                 "fill 1008 0 16 16 0x08ca\n"},
        FeedCase{"FillWidthZeroStaysZero", "gp0 02000000 00000000 00100000",
                 "fill 0 0 0 16 0x0000\n"},
        FeedCase{"FillWidthNearMaxBecomes1024", "gp0 02000000 01ff0000 000103f1",
                 "fill 0 511 1024 1 0x0000\n"},
        FeedCase{"FillIgnoresDrawAreaAndOffset", "gp0 e5000805 02ffffff 00200020 00100010",
                 "set_draw_offset 5 1\nfill 32 32 16 16 0x7fff\n"},
        FeedCase{"CopyZeroSizeMeansFullVram", "gp0 80000000 00020001 00040003 00000000",
                 "copy 1 2 3 4 1024 512\n"},
        FeedCase{"CopyMasksCoordinates", "gp0 9f000000 fe00ffff 00000000 00050004",
                 "copy 1023 0 0 0 4 5\n"},
        FeedCase{"DrawModeDecodesDither", "gp0 e1003fff", "set_dither 1\n"},
        FeedCase{"TextureWindowKeeps20Bits", "gp0 e2fabcde", "set_texture_window 0xabcde\n"},
        FeedCase{"DrawAreaCorners", "gp0 e3001407 e40ffd2c",
                 "set_draw_area 7 5 0 0\nset_draw_area 7 5 300 1023\n"},
        FeedCase{"DrawOffsetSigned11Bit", "gp0 e50007ff e53ff800",
                 "set_draw_offset -1 0\nset_draw_offset 0 -1\n"},
        FeedCase{"MaskBits", "gp0 e6000003 e6000002", "set_mask_bits 1 1\nset_mask_bits 0 1\n"},
        FeedCase{"IgnoredOpcodesAreSilent", "gp0 05000000 1e000000 e0000000 e7000000 ef000000 "
                                            "ff000000 00000000 01000000",
                 ""},
        FeedCase{"UploadSetupAnnouncesBracket", "gp0 a0000000 00100020 00010001 0000ffff",
                 "hd_upload 1\noversize_upload 32 16 1 1 ffff\nhd_upload 0\n"}),
    [](const auto& info) { return std::string(info.param.name); });

using Gp0Exec = GpuTest;

// 0x3FFF sets draw mode bits 0 to 13, so each decoded field must show its largest value and bits
// 12 and 13 must not spill into one.
TEST_F(Gp0Exec, DrawModeIgnoresRectangleFlipBits) {
    gp0({0xE1003FFFu});
    EXPECT_EQ(gpu_st.texpage_x, 15u);
    EXPECT_EQ(gpu_st.texpage_y, 1u);
    EXPECT_EQ(gpu_st.semi_transparency, 3u);
    EXPECT_EQ(gpu_st.texpage_colors, 3u);
    EXPECT_EQ(gpu_st.dither_enabled, 1u);
    EXPECT_EQ(gpu_st.draw_to_display, 1u);
    EXPECT_EQ(gpu_st.texture_disable, 1u);
    // The mask compares status bits 0 to 10 and 15. Texture disable arrives as command bit 11 but
    // is read back at status bit 15.
    EXPECT_EQ(gpu_read_status() & 0x87FFu, 0x87FFu & ~(3u << 11) | (1u << 15));
}

// Size 0 in both directions means 1024 x 512 = 524288 pixels, and with two pixels to a word that
// is 262144 words.
TEST_F(Gp0Exec, UploadOfZeroSizeCoversAllVram) {
    gp0({0xA0000000u, 0x00000000u, 0x00000000u});
    EXPECT_EQ(gpu_st.vram_write_w, 1024);
    EXPECT_EQ(gpu_st.vram_write_h, 512);
    EXPECT_EQ(gpu_st.vram_write_remaining, 262144u);
    EXPECT_EQ(gpu_st.gp0_state, GP0_CPU_TO_VRAM);
    // Abandons the open upload; otherwise the next words would be taken as its pixels and not as a
    // command.
    gpu_write_gp1(0x01000000u);
    // 3 x 3 is nine pixels, and the odd last one still needs a word of its own, hence 5.
    gp0({0xA0000000u, 0x00000000u, 0x00030003u});
    EXPECT_EQ(gpu_st.vram_write_remaining, 5u);
}

// The exit happens in a child process, so the GPU of this process is untouched. The pattern is a
// regular expression, which is why the parentheses are escaped.
TEST_F(Gp0Exec, UnimplementedOpcodeHalts) {
    EXPECT_EXIT(gpu_write_gp0(0x1F00ABCDu), ::testing::ExitedWithCode(1),
                "GPU GP0 unimplemented command 0x1F \\(word 0x1F00ABCD\\)");
}

// 0x05 and 0xE7 do nothing and enter neither the nop nor the environment count, yet they have
// their per-opcode count. The write counter counts words, not commands: 6 from the first list and
// 3 + 4 + 4 from the second make 17.
TEST_F(Gp0Exec, CommandCountersByKind) {
    gp0({0x00000000u, 0x01000000u, 0x05000000u, 0xE1000000u, 0xE6000000u, 0xE7000000u});
    gp0({0x02000000u, 0u, 0u, 0x80000000u, 0u, 0u, 0u, 0x20000000u, 0u, 0u, 0u});
    u64 nop, fill, draw, env, copy;
    gpu_command_counters(&nop, &fill, &draw, &env, &copy);
    EXPECT_EQ(nop, 2u);
    EXPECT_EQ(fill, 1u);
    EXPECT_EQ(draw, 1u);
    EXPECT_EQ(env, 2u);
    EXPECT_EQ(copy, 1u);
    EXPECT_EQ(gpu_opcode_count(0x05), 1u);
    EXPECT_EQ(gpu_opcode_count(0xE7), 1u);
    EXPECT_EQ(gpu_gp0_write_count(), 17u);
}

TEST_F(Gp0Exec, UploadHistoryStopsAt128EntriesButUploadsRun) {
    // Each upload is 4 x 1 at x = i, so neighbours overlap. Pixel 128 gets 0x2222 from upload 126
    // and 0x1111 from upload 127; only upload 128 leaves the value 128 there.
    for (u32 i = 0; i < 129; ++i) gp0({0xA0000000u, i, 0x00010004u, 0x11110000u | i, 0x2222u});
    EXPECT_EQ(a0_history_count(), 128);
    EXPECT_EQ(gpu_vram()[128], 128);  // the 129th still wrote VRAM
    int x, y, w, h, words;
    u32 fw0, fw1;
    ASSERT_EQ(a0_history_entry(127, &x, &y, &w, &h, &fw0, &fw1, &words), 1);
    EXPECT_EQ(x, 127);
    EXPECT_EQ(w, 4);
    EXPECT_EQ(words, 2);
    EXPECT_EQ(fw0, 0x1111007Fu);
    EXPECT_EQ(fw1, 0x2222u);
    // The history holds indices 0 to 127; a lookup past the end returns 0.
    EXPECT_EQ(a0_history_entry(128, &x, &y, &w, &h, &fw0, &fw1, &words), 0);
    // Without a published CPU context the registers and stack words are zero.
    u32 func, sp, ra, s1, stk[10];
    ASSERT_EQ(a0_history_entry_context(0, &func, &sp, &ra, &s1, stk), 1);
    EXPECT_EQ(sp, 0u);
    EXPECT_EQ(stk[9], 0u);
}

// Unlike the upload history, which stops when full, this one overwrites its oldest entries. Index
// 0 is the oldest one kept: 300 - 256 = 44, and index 255 is the newest, 299. The total goes on
// counting past the capacity.
TEST_F(Gp0Exec, ReadRingKeepsTheLast256Transfers) {
    for (u32 i = 0; i < 300; ++i) {
        gp0({0xC0000000u, i, 0x00010001u});
        // One read drains the 1 x 1 transfer, so the next 0xC0 starts with no transfer open, and
        // the entry records one read.
        gpu_read_data();
    }
    EXPECT_EQ(c0_history_total(), 300u);
    EXPECT_EQ(c0_history_count(), 256);
    int x, y, w, h, reads;
    u32 func, sp, s1, fw0, fw1;
    ASSERT_EQ(c0_history_entry(0, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads), 1);
    EXPECT_EQ(x, 44);  // the 45th transfer
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(c0_history_entry(255, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads), 1);
    EXPECT_EQ(x, 299);
    EXPECT_EQ(c0_history_entry(256, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads), 0);
    EXPECT_EQ(c0_history_entry(-1, &x, &y, &w, &h, &func, &sp, &s1, &fw0, &fw1, &reads), 0);
}

TEST_F(Gp0Exec, MovieUploadEdgeIsClampedToVram) {
    gpu_write_gp1(0x08000010u);  // 24-bit display
    // Uploads one row of w zero pixels. An odd width rounds the word count up, so 255 pixels take
    // 128 words and the transfer finishes.
    auto upload = [](u32 x, u32 w) {
        gp0({0xA0000000u, x, 0x00010000u | w});
        for (u32 i = 0; i < (w + 1) / 2; ++i) gpu_write_gp0(0);
    };
    upload(800, 255);
    EXPECT_EQ(gpu_st.fmv_upload_right, 0u);
    // 800 + 320 = 1120 lies beyond the 1024 pixels of a VRAM row, so the edge is held at 1024. The
    // 255 wide upload before it did not move the edge at all.
    upload(800, 320);
    EXPECT_EQ(gpu_st.fmv_upload_right, 1024u);
    gpu_st.fmv_upload_right = 0;
    // While settle frames remain, an upload that would otherwise count leaves the edge at 0.
    gpu_st.fmv_settle_frames = 2;
    upload(0, 320);
    EXPECT_EQ(gpu_st.fmv_upload_right, 0u);
}

TEST_F(Gp0Exec, LeftHalfDrawAreaMarksVerticalSplit) {
    gpu_write_gp1(0x08000001u);  // 320 wide
    gpu_write_gp1(0x03000000u);  // display on
    const struct {
        // With 320 pixels the halves meet at 160. A right edge of 159 is a left half; 170 reaches
        // too far over the middle.
        u32 right;
        u8 left_flag;
    } cases[] = {{159, 1}, {170, 0}};
    for (const auto& c : cases) {
        // The flag stays set once a half is seen, so it is cleared here to keep the first case
        // from deciding the second.
        gpu_core.split_left_drawn = 0;
        gp0({0xE4000000u | 239u << 10 | c.right, 0xE3000000u});
        EXPECT_EQ(gpu_core.split_left_drawn, c.left_flag) << c.right;
        EXPECT_EQ(gpu_core.split_right_drawn, 0);
    }
    gp0({0xE3000000u | 160u, 0xE4000000u | 239u << 10 | 319u});
    EXPECT_EQ(gpu_core.split_right_drawn, 1);
    EXPECT_EQ(gpu_core.split_width, 320);
    EXPECT_EQ(gpu_core.split_height, 240);
}

// A frame is confirmed as overhanging only when the frame before it was marked too. Frame 10 is
// just marked, frame 11 follows it and is confirmed, and frame 20 has no marked neighbour, so its
// count stays 0 and the last confirmed frame remains 11.
TEST_F(Gp0Exec, OverhangingPolygonsInConsecutiveFramesMarkTheSecond) {
    // Each triangle has x values -48, 16 and 0, so it sticks out past the left side of the screen.
    // 0x7D0 is 2000, and 2000 - 2048 = -48 as a signed 11-bit value.
    auto overhang = [](int n) {
        for (int i = 0; i < n; ++i) gp0({0x20000000u, 0x000007D0u /* x -48 */, 0x10u, 0x100000u});
    };
    frame_counter = 10;
    overhang(4);
    EXPECT_EQ(gpu_exec.ovh_mark_frame, 10u);
    EXPECT_NE(gpu_exec.last_ovh_frame, 10u);
    frame_counter = 11;
    overhang(4);
    EXPECT_EQ(gpu_exec.ovh_prims, 4u);
    EXPECT_EQ(gpu_exec.last_ovh_frame, 11u);
    frame_counter = 20;  // an isolated frame
    overhang(4);
    EXPECT_EQ(gpu_exec.ovh_prims, 0u);
    EXPECT_EQ(gpu_exec.last_ovh_frame, 11u);
}

TEST_F(Gp0Exec, ShadedPolygonMarksThe3DFrame) {
    frame_counter = 7;
    gp0({0x00000000u});
    EXPECT_EQ(gpu_exec.shaded_poly_seen, 0);
    gp0({0x30000000u, 0u, 0u, 1u, 0u, 0x10000u});
    EXPECT_EQ(gpu_exec.shaded_poly_seen, 1);
    EXPECT_EQ(gpu_exec.last_3d_frame, 7u);
    frame_counter = 8;
    // Even a NOP makes the GPU notice that the frame has changed, and that clears the flag left by
    // frame 7.
    gp0({0x00000000u});
    EXPECT_EQ(gpu_exec.shaded_poly_seen, 0);
}

// After a reset at frame 5000 the last 3D frame reads 1000 frames back, so it cannot look recent.
// The overhang frame becomes all ones, which does not match the current counter.
TEST_F(Gp0Exec, ResetMakesFrameMarkersStale) {
    frame_counter = 5000;
    gpu_write_gp1(0);
    EXPECT_EQ(gpu_exec.last_3d_frame, 4000u);
    EXPECT_EQ(gpu_exec.ovh_frame, 0xFFFFFFFFu);
}

}  // namespace

namespace {

TEST_F(Gp0Exec, CensusRecordsEachDrawingCommand) {
    gpu_ws_census_enable(true);
    frame_counter = 3;
    // Entries are addressed by a running number, so the value read before drawing is the index of
    // the next entry.
    const u64 before = gpu_ws_census_ring();
    gpu_set_gp0_source_addr(0x80012340u);
    gp0({0xE3000000u | 12u});
    // The address set last before a command is stored with it. The entry must show this one and
    // not the address of the drawing area word.
    gpu_set_gp0_source_addr(0x80012344u);
    gp0({0x20000000u, 0x000507F0u, 0x00000020u, 0x00100005u});
    EXPECT_EQ(gpu_ws_census_ring(), before + 1);  // environment commands are not counted
    // The x values are -16 (0x7F0), 32 and 5, so the bounds are -16 and 32. The base x of 12
    // matches the left edge set by the 0xE3 word.
    const GpuCensusEntry* e = gpu_census_entry(before);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->frame, 3u);
    EXPECT_EQ(e->source_addr, 0x80012344u);
    EXPECT_EQ(e->first_x, -16);
    EXPECT_EQ(e->first_y, 5);
    EXPECT_EQ(e->min_x, -16);
    EXPECT_EQ(e->max_x, 32);
    EXPECT_EQ(e->base_x, 12);
    EXPECT_EQ(e->opcode, 0x20);
    // The number after the newest entry has not been written yet, so the lookup gives null.
    EXPECT_EQ(gpu_census_entry(before + 1), nullptr);
    gpu_ws_census_enable(false);
}

}  // namespace
