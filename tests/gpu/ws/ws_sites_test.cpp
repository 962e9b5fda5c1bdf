// Widescreen code sites: the sorted lists with their cap, the apply rules with
// the margin of 53 (16:9) and the automatic screen-compare scans.
#include "ws_fixture.h"

#include <vector>

namespace {

class WsSites : public WsTest {
protected:
    void SetUp() override {
        WsTest::SetUp();
        // Keeps the 2D decision from removing the margin, since these tests give no gameplay
        // signs.
        gpu_ws_set_full_2d(true);
    }
};

// The 300 entries repeat 250 addresses. The cap counts entries as given, so the first 256 already
// hold the 250 different addresses plus 6 repeats, and merging the repeats leaves 250.
TEST_F(WsSites, CapKeepsFirst256AndPrintsOnce) {
    std::vector<s32> v;
    for (int i = 0; i < 300; ++i) v.push_back(static_cast<s32>(0x80010000u + 4u * (i % 250)));
    ::testing::internal::CaptureStderr();
    gpu_ws_set_bias_slti_range_sites(v.data(), 300, nullptr, 0, nullptr, 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[widescreen] bias_sites: 300 sites exceed the interpreter cap of 256; sites past "
              "the cap stay vanilla in interpreted code\n");
    EXPECT_TRUE(gpu_ws_is_bias_site(0x80010000u + 4 * 249));
    EXPECT_FALSE(gpu_ws_is_bias_site(0x80010000u + 4 * 250));
    u32 list[256];
    EXPECT_EQ(gpu_ws_load_site_list(list, v.data(), 300, "bias_sites"), 250);
}

// Cached, uncached and physical forms of an address name the same instruction, so the first two
// entries merge into one and a lookup works with whichever form the program counter has. The input
// is also out of order on purpose of the search: 0x12340 comes before 0x12300.
TEST_F(WsSites, SegmentFormsAreOneEntry) {
    const s32 v[3] = {static_cast<s32>(0xA0012340u), static_cast<s32>(0x80012340u), 0x00012300};
    u32 list[256];
    EXPECT_EQ(gpu_ws_load_site_list(list, v, 3, "slti_sites"), 2);
    gpu_ws_set_bias_slti_range_sites(nullptr, 0, v, 3, nullptr, 0);
    EXPECT_TRUE(gpu_ws_is_slti_site(0x00012340u));
    EXPECT_TRUE(gpu_ws_is_slti_site(0x80012340u));
    EXPECT_TRUE(gpu_ws_is_slti_site(0xA0012300u));
    EXPECT_FALSE(gpu_ws_is_slti_site(0x80012344u));
}

// With no mode set the margin is 0, so a listed site must give exactly what the original
// instruction would: 320 < 320 is false and -1 < 0 is true.
TEST_F(WsSites, ModeOffGivesPlainResults) {
    EXPECT_FALSE(gpu_ws_apply_slti(320, 320));
    EXPECT_FALSE(gpu_ws_apply_bltz(0));
    EXPECT_TRUE(gpu_ws_apply_bltz(-1));
    EXPECT_EQ(gpu_ws_apply_clip_edge_x_load(320, 320), 320);
    EXPECT_EQ(gpu_ws_scale_x_from_320(0x01400000), 0x01400000);
    EXPECT_EQ(gpu_ws_unclamp(5), 5);
    EXPECT_EQ(gpu_ws_extend_signed(-7), -7);
}

TEST_F(WsSites, Margin53Rules) {
    native_wide_169();
    ASSERT_EQ(gpu_ws_cull_x_margin(), 53);
    // The limit moves from 320 to 373, so 372 is the last x that still passes.
    EXPECT_TRUE(gpu_ws_apply_slti(372, 320));
    EXPECT_FALSE(gpu_ws_apply_slti(373, 320));
    // The sign tests compare with -53 instead of 0, and the BGEZ form is the exact opposite of the
    // BLTZ form.
    EXPECT_FALSE(gpu_ws_apply_bltz(-53));
    EXPECT_TRUE(gpu_ws_apply_bltz(-54));
    EXPECT_TRUE(gpu_ws_apply_bgez_site(-53));
    EXPECT_FALSE(gpu_ws_apply_bgez_site(-54));
    // Just the two screen edges move; a value between them, such as 100, is passed through.
    EXPECT_EQ(gpu_ws_apply_clip_edge_x_load(320, 320), 373);
    EXPECT_EQ(gpu_ws_apply_clip_edge_x_load(0, 320), -53);
    EXPECT_EQ(gpu_ws_apply_clip_edge_x_load(100, 320), 100);
    // A positive bound grows by 53 and a negative one drops by 53; zero has no side and stays.
    EXPECT_EQ(gpu_ws_extend_signed(0x0140), 320 + 53);  // ORI rt, $zero, 0x0140
    EXPECT_EQ(gpu_ws_extend_signed(-5), -58);
    EXPECT_EQ(gpu_ws_extend_signed(0), 0);
    // The product does not fit in 32 bits, hence the 64-bit factor. The result is 426 in the upper
    // half.
    EXPECT_EQ(gpu_ws_scale_x_from_320(0x01400000),
              static_cast<s32>((426LL * 0x01400000) / 320));  // LUI 0x0140
    EXPECT_EQ(gpu_ws_unclamp(5), 0x7FFFFFFF);
    // The immediate is the low half of the instruction word: 0xFFFF is -1, and -1 - 53 = -54.
    EXPECT_TRUE(gpu_ws_apply_slti_lower(-55, 0x2841FFFF));  // imm -1: rs < -54
    EXPECT_FALSE(gpu_ws_apply_slti_lower(-54, 0x2841FFFF));
    // vxrange: (u16)(rs + 53) < imm + 106.
    EXPECT_TRUE(gpu_ws_apply_vxrange(-53, 0x2C410140));
    EXPECT_FALSE(gpu_ws_apply_vxrange(-54, 0x2C410140));
    EXPECT_TRUE(gpu_ws_apply_screen_sltiu(372, 320));
    EXPECT_FALSE(gpu_ws_apply_screen_sltiu(373, 320));
    EXPECT_EQ(gpu_ws_extend_signed_hi(0x0000FFFB), static_cast<s32>(0xFFC60000u));  // -5 -> -58
    // The coordinate sits in the upper half here, so the limit is -53 * 65536.
    EXPECT_TRUE(gpu_ws_below_margin_hi(-54 * 65536));
    EXPECT_FALSE(gpu_ws_below_margin_hi(-53 * 65536));
}

// Both directions round to nearest and treat the signs alike, so 100 goes to 133 and comes back as
// 100 although 133 * 36 / 48 is not whole.
TEST_F(WsSites, AspectScalingRounds) {
    projection_169();
    EXPECT_EQ(gpu_ws_scale_by_aspect(100), 133);   // 100 * 48 / 36 = 133.3
    EXPECT_EQ(gpu_ws_scale_by_aspect(-100), -133);
    EXPECT_EQ(gpu_ws_scale_by_aspect(3), 4);       // 4.0
    EXPECT_EQ(gpu_ws_scale_by_view(133), 100);     // 133 * 36 / 48 = 99.75
    EXPECT_EQ(gpu_ws_scale_by_view(-2), -2);       // -1.5 rounds away from zero
}

// Half the divisor is added with the sign of the product before a division that truncates. For x =
// 0 this gives -68320 / 320 = -213 and so -53, the mirror of 373 at the right edge. The input is
// read as signed 16-bit, so 0xFFFF is -1.
TEST_F(WsSites, RescaleCentred) {
    EXPECT_EQ(gpu_ws_rescale_x_centered(160), 160);
    native_wide_169();
    EXPECT_EQ(gpu_ws_rescale_x_centered(160), 160);
    EXPECT_EQ(gpu_ws_rescale_x_centered(0), -53);   // 160 + (426 * -160 - 160) / 320
    EXPECT_EQ(gpu_ws_rescale_x_centered(320), 373);
    projection_169();
    EXPECT_EQ(gpu_ws_rescale_x_centered(0), 40);    // 160 + (-160 * 3 - 2) / 4
    EXPECT_EQ(gpu_ws_rescale_x_centered(0xFFFF), 39);  // -1: 160 + (-161 * 3 - 2) / 4
}

// The second argument picks the direction: 1 adds the widening and 0 subtracts it. The third sets
// its size by its magnitude, so -160 gives half of 53 rounded up.
TEST_F(WsSites, AdjustClipXWithClipEdgeMode) {
    native_wide_169();
    gpu_ws_set_auto_screen(false, true);
    EXPECT_EQ(gpu_ws_adjust_clip_x(100, 1, 320), 100);  // clip-edge mode 0
    gpu_ws_set_clip_edge_mode(true);
    EXPECT_EQ(gpu_ws_adjust_clip_x(100, 1, 320), 153);  // ceil(53 * 320 / 320)
    EXPECT_EQ(gpu_ws_adjust_clip_x(100, 0, -160), 73);  // ceil(53 * 160 / 320) = 27
    EXPECT_EQ(gpu_ws_adjust_clip_x(10, 0, 320), 0);     // clamped at 0
    char buf[4096];
    const int n = gpu_ws_backdrop_ring_json(buf, sizeof buf);
    // The ring counts the four calls above, including the first one, which changed nothing.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, 23), "\"seq\":4,\"n\":4,\"ents\":[{");
}

TEST_F(WsSites, LocalViewportWidthInProjection) {
    gpu_write_gp1(0x08000003);  // 640 wide
    projection_169();
    gpu_ws_set_native_wide_policy(true, 0);
    EXPECT_EQ(gpu_ws_apply_local_viewport_width(320), 320);  // ages not split
    gpu_core.left_age = gpu_core.right_age = 0;
    // The local viewport is half of the 640 display, so a width of 320 is recognised and widened.
    // The result rounds up from 426.67 to 427; 300 is not that width and stays.
    EXPECT_EQ(gpu_ws_apply_local_viewport_width(320), 427);  // ceil(320 * 4 / 3)
    EXPECT_EQ(gpu_ws_apply_local_viewport_width(300), 300);
}

TEST_F(WsSites, ScreenCompareScans) {
    const u32 both[3] = {0x28410140, 0x00000000, 0x2C4200F1};  // SLTI 320, SLTIU 241
    const u32 height_only[2] = {0x284200E0, 0x2C4200F1};
    // A match needs a width and a height immediate together. The second list has two heights, 224
    // and 241, and no width, so it fails.
    EXPECT_TRUE(gpu_ws_scan_screen_compares(both, 3));
    EXPECT_FALSE(gpu_ws_scan_screen_compares(height_only, 2));
    EXPECT_FALSE(gpu_ws_scan_screen_compares(both, 0));
    // BLTZ $v0 followed by SLTI 320.
    const u32 direct[2] = {0x04400003, 0x28410140};
    EXPECT_TRUE(gpu_ws_scan_screen_branch(direct, 2, 0));
    // ADDU $v0, $a0, $a1; BLTZ $v0; SUBU $t0, $a0, $a1; nop; SLTI 321.
    const u32 chained[5] = {0x00851021, 0x04400003, 0x00854023, 0x00000000, 0x28410141};
    // The last argument is the index of the branch. When the compare is further away, the
    // instruction before the branch has to write the register the branch tests; wrong_rd writes
    // $v1 instead of $v0 and is refused. An index equal to the count is refused as well.
    EXPECT_TRUE(gpu_ws_scan_screen_branch(chained, 5, 1));
    const u32 wrong_rd[5] = {0x00851821, 0x04400003, 0x00854023, 0x00000000, 0x28410141};
    EXPECT_FALSE(gpu_ws_scan_screen_branch(wrong_rd, 5, 1));
    EXPECT_FALSE(gpu_ws_scan_screen_branch(chained, 5, 5));
}

// A given list replaces the old one completely, so 320 stops matching once 256 is set. A null list
// leaves its side as it was.
TEST_F(WsSites, ScreenImmediatesReplaceOnlyGivenLists) {
    const u32 w[1] = {256};
    gpu_ws_set_screen_imms(w, 1, nullptr, 0);
    EXPECT_TRUE(gpu_ws_is_screen_w_imm(256));
    EXPECT_FALSE(gpu_ws_is_screen_w_imm(320));
    const u32 both[2] = {0x28410100, 0x284200F1};
    EXPECT_TRUE(gpu_ws_scan_screen_compares(both, 2));  // height list kept {224, 241}
}

TEST_F(WsSites, ShortListsAndSignedBounds) {
    const s32 bx[2] = {static_cast<s32>(0x80020000u), static_cast<s32>(0x80020010u)};
    gpu_ws_set_backdrop_x_sites(bx, 2);
    EXPECT_TRUE(gpu_ws_is_backdrop_x_site(0xA0020010u));
    // A null list clears the sites even with a count of 5, so the count must not be used to read
    // from it.
    gpu_ws_set_backdrop_x_sites(nullptr, 5);
    EXPECT_FALSE(gpu_ws_is_backdrop_x_site(0x80020000u));
    const s32 addr[1] = {static_cast<s32>(0x80030000u)};
    const u32 word[1] = {0x34020140};
    gpu_ws_set_signed_x_bounds(addr, word, 1);
    // The address and the instruction word must both match, because other code may be loaded at
    // the same address later.
    EXPECT_TRUE(gpu_ws_is_signed_x_bound(0x00030000u, 0x34020140));
    EXPECT_FALSE(gpu_ws_is_signed_x_bound(0x00030000u, 0x34020141));
    // The return value is the screen width in force; 0 selects the default of 320.
    EXPECT_EQ(gpu_ws_set_clip_edge_x_load_sites(nullptr, 0, 0), 320);
    EXPECT_EQ(gpu_ws_set_clip_edge_x_load_sites(nullptr, 0, 256), 256);
}

}  // namespace
