// The plain keys of [widescreen] and the background tables [widescreen.bg2d],
// [widescreen.backdrop] and [widescreen.dome].
#include "config/game_config.h"

#include <gtest/gtest.h>
#include <toml.hpp>

#include "config_fixture_support.h"

namespace {

// Loads [widescreen] tables through a ConfigScratch and checks what reaches the GameConfig: the
// defaults when a table is absent or empty, then texts that move the keys away from those
// defaults, then values on the edge of several ranges. Refused texts stand in one table of name,
// TOML and message that feeds ConfigErrorTest. Addresses are written as quoted hex strings, while
// counts and sizes are bare TOML integers. One helper checks the [widescreen.bg2d] defaults for
// three different texts, since a missing table and an empty one must give the same result.
TEST(Widescreen, DefaultsWithoutTheTable) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load("");
    EXPECT_TRUE(cfg.native_wide);
    EXPECT_TRUE(cfg.offer);
    EXPECT_FALSE(cfg.adaptive_view);
    EXPECT_EQ(cfg.screen_w_imms, (std::vector<u32>{320, 321}));
    EXPECT_EQ(cfg.screen_h_imms, (std::vector<u32>{224, 241}));
    EXPECT_EQ(cfg.auto_ui_anchor, 0);
    EXPECT_EQ(cfg.nw_textured_edge_scale, 0u);
    // Says whether the key was written at all, so that an absent key differs from an explicit
    // false.
    EXPECT_FALSE(cfg.has_nw_full_mirror);
    // Without a cone table there is simply no site; a cone table that is present but lists no site
    // is refused.
    EXPECT_TRUE(cfg.aspect_cone.sites.empty());
}

// The values differ from the defaults checked above, so a key that is not read shows up. Some keys
// load only together: sprite_tag_funcs needs a nonzero sprite_anchor_addr, and the gameplay_state
// and nw_left_hud_packet pairs need both halves.
TEST(Widescreen, ReadsThePlainKeys) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load(R"([widescreen]
sprite_tag_funcs = ["80020000", "80020000"]
sprite_anchor_addr = "800B0000"
hud_sprt_squash = true
auto_ui_squash = true
auto_ui_anchor = "in_place"
auto_ui_size = "proportional"
full_2d = true
gte_game_mode = true
precise_nclip = true
gameplay_state_addr = "800C0000"
gameplay_state_values = ["3", "5"]
native_wide = false
nw_hud_corners = true
nw_left_hud_packet_lo = "80100000"
nw_left_hud_packet_hi = "80100004"
nw_backdrop = true
clear_reveal = true
nw_flat_backdrop = true
nw_phase_backdrop = true
nw_textured_edges = true
nw_textured_edge_scale = 250
nw_full_mirror = true
offer = false
offer_ultrawide = true
adaptive_view = true
)");
    EXPECT_EQ(cfg.sprite_tag_funcs, (std::vector<u32>{0x80020000, 0x80020000}));
    EXPECT_EQ(cfg.sprite_anchor_addr, 0x800B0000u);
    EXPECT_EQ(cfg.auto_ui_anchor, 1);
    EXPECT_EQ(cfg.auto_ui_size, 1);
    EXPECT_EQ(cfg.gameplay_state_addr, 0x800C0000u);
    EXPECT_EQ(cfg.gameplay_state_values, (std::vector<u32>{3, 5}));
    EXPECT_FALSE(cfg.native_wide);
    EXPECT_EQ(cfg.nw_left_hud_packet_lo, 0x80100000u);  // KSEG0 bit kept
    EXPECT_EQ(cfg.nw_left_hud_packet_hi, 0x80100004u);
    EXPECT_EQ(cfg.nw_textured_edge_scale, 250u);
    EXPECT_FALSE(cfg.offer);
    // Collects the members expected to be true. A failure prints just the index, counted from 0 in
    // reading order, so switch 12 is has_nw_full_mirror, which is set by the presence of
    // nw_full_mirror and not by a key of its own.
    const bool switches[] = {cfg.hud_sprt_squash, cfg.auto_ui_squash,    cfg.full_2d,           cfg.gte_game_mode,
                             cfg.precise_nclip,   cfg.nw_hud_corners,    cfg.nw_backdrop,       cfg.clear_reveal,
                             cfg.nw_flat_backdrop, cfg.nw_phase_backdrop, cfg.nw_textured_edges, cfg.nw_full_mirror,
                             cfg.has_nw_full_mirror, cfg.offer_ultrawide, cfg.adaptive_view};
    for (size_t i = 0; i < std::size(switches); ++i) EXPECT_TRUE(switches[i]) << "switch " << i;
}

TEST(Widescreen, TexturedEdgeScaleZeroAndItsRangePass) {
    ConfigScratch scratch;
    // 0 passes although it lies outside 100 to 400; 1 and 99 are refused, so the range starts
    // again at 100.
    for (const u32 scale : {0u, 100u, 400u})
        EXPECT_EQ(scratch.load("[widescreen]\nnw_textured_edge_scale = " + std::to_string(scale) + "\n")
                      .nw_textured_edge_scale,
                  scale);
}

// One text serves the four EdgeScale cases because it does not quote the refused value.
constexpr const char* EDGE_SCALE = "{}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]";

// An explicit anchor of 0 counts as no anchor and gets the same message as a missing one. A
// gameplay address with an empty value list has a message of its own, apart from the one for half
// a pair. 48 is 32 + 16, two bits set, and so no power of two. 4294967296 is 2 to the 32nd and
// would become 0 if narrowed first, so the 32-bit check needs the wide value.
INSTANTIATE_TEST_SUITE_P(
    Widescreen, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"TagFuncsWithZeroAnchor",
                        "[widescreen]\nsprite_tag_funcs = [\"80020000\"]\nsprite_anchor_addr = \"0\"\n",
                        "{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        ConfigErrorCase{"TagFuncsWithoutAnchor", "[widescreen]\nsprite_tag_funcs = [\"80020000\"]\n",
                        "{}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        ConfigErrorCase{"AnchorCapitalised", "[widescreen]\nauto_ui_anchor = \"Edges\"\n",
                        "{}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"Edges\""},
        ConfigErrorCase{"SizeOtherWord", "[widescreen]\nauto_ui_size = \"large\"\n",
                        "{}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"large\""},
        ConfigErrorCase{"GameplayValuesAlone", "[widescreen]\ngameplay_state_values = [\"1\"]\n",
                        "{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        ConfigErrorCase{"GameplayAddressAlone", "[widescreen]\ngameplay_state_addr = \"800C0000\"\n",
                        "{}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        ConfigErrorCase{"GameplayValuesEmpty",
                        "[widescreen]\ngameplay_state_addr = \"800C0000\"\ngameplay_state_values = []\n",
                        "{}: [widescreen] gameplay_state_values must not be empty"},
        ConfigErrorCase{"LeftHudLowAlone", "[widescreen]\nnw_left_hud_packet_lo = \"80100000\"\n",
                        "{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        ConfigErrorCase{"LeftHudHighAlone", "[widescreen]\nnw_left_hud_packet_hi = \"80100000\"\n",
                        "{}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        ConfigErrorCase{"LeftHudEqual",
                        "[widescreen]\nnw_left_hud_packet_lo = \"80100000\"\nnw_left_hud_packet_hi = \"80100000\"\n",
                        "{}: [widescreen] nw_left_hud_packet range is empty or reversed"},
        // Compared unsigned: a KSEG0 low bound is above a KUSEG high bound.
        ConfigErrorCase{"LeftHudReversedUnsigned",
                        "[widescreen]\nnw_left_hud_packet_lo = \"80000000\"\nnw_left_hud_packet_hi = \"00100000\"\n",
                        "{}: [widescreen] nw_left_hud_packet range is empty or reversed"},
        ConfigErrorCase{"EdgeScaleOne", "[widescreen]\nnw_textured_edge_scale = 1\n", EDGE_SCALE},
        ConfigErrorCase{"EdgeScaleNinetyNine", "[widescreen]\nnw_textured_edge_scale = 99\n", EDGE_SCALE},
        ConfigErrorCase{"EdgeScaleAbove", "[widescreen]\nnw_textured_edge_scale = 401\n", EDGE_SCALE},
        ConfigErrorCase{"EdgeScaleNegative", "[widescreen]\nnw_textured_edge_scale = -100\n", EDGE_SCALE},
        ConfigErrorCase{"RingColsNotPowerOfTwo", "[widescreen.bg2d]\nring_cols = 48\n",
                        "widescreen.bg2d.ring_cols must be a power of two"},
        ConfigErrorCase{"RingColsZero", "[widescreen.bg2d]\nring_cols = 0\n",
                        "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        ConfigErrorCase{"RingColsAbove32Bits", "[widescreen.bg2d]\nring_cols = 4294967296\n",
                        "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        ConfigErrorCase{"PacketCapNegative", "[widescreen.bg2d]\npacket_cap = -1\n",
                        "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        ConfigErrorCase{"Bg2dSiteMalformed", "[widescreen.bg2d]\ncount_site = \"x\"\n",
                        "config field 'widescreen.bg2d.count_site': expected hex string, got 'x' (stoul: no "
                        "conversion)"}),
    config_error_case_name);

// gtest reports a failure with the line in this helper, without saying which of the three texts
// was loaded.
void expect_bg2d_defaults(const Bg2dConfig& bg2d) {
    EXPECT_EQ(bg2d.layer_base, 0x800971F8u);
    EXPECT_EQ(bg2d.ring_base, 0x800A21B8u);
    EXPECT_EQ(bg2d.map_size_addr, 0x800CD338u);
    EXPECT_EQ(bg2d.layer_stride_addr, 0x8008EC10u);
    EXPECT_EQ(bg2d.ring_cols, 64u);
    EXPECT_EQ(bg2d.layer_count, 3u);
    EXPECT_EQ(bg2d.layer_struct_stride, 84u);
    EXPECT_EQ(bg2d.packet_cap, 1000u);
    // These eight have no built-in address and default to 0, unlike the four data addresses above.
    for (const u32 site : {bg2d.count_site, bg2d.startcol_site, bg2d.startx_site, bg2d.stream_left_site,
                           bg2d.stream_right_site, bg2d.bufbase_site, bg2d.cap_site, bg2d.init_func})
        EXPECT_EQ(site, 0u);
}

// An absent [widescreen], one without bg2d and an empty bg2d table must all give the same record.
TEST(Backgrounds, DefaultsWithoutTheTableAndForAnEmptyOne) {
    ConfigScratch scratch;
    expect_bg2d_defaults(scratch.load("").bg2d);
    expect_bg2d_defaults(scratch.load("[widescreen]\n").bg2d);
    expect_bg2d_defaults(scratch.load("[widescreen.bg2d]\n").bg2d);
}

// Each bg2d value differs from its default, so a key that is skipped or read into the wrong field
// fails.
TEST(Backgrounds, ReadsEveryKey) {
    ConfigScratch scratch;
    const GameConfig cfg = scratch.load(R"([widescreen.bg2d]
count_site = "80030000"
startcol_site = "80030004"
startx_site = "80030008"
stream_left_site = "8003000C"
stream_right_site = "80030010"
bufbase_site = "80030014"
cap_site = "80030018"
layer_base = "80090000"
ring_base = "800A0000"
map_size_addr = "800C0000"
layer_stride_addr = "80080000"
ring_cols = 128
layer_count = 4294967295
layer_struct_stride = 96
init_func = "80031000"
packet_cap = 1

[widescreen.backdrop]
unsquash_funcs = ["80032000"]

[widescreen.dome]
call_sites = ["80033000", "80033010"]
)");
    const Bg2dConfig& b = cfg.bg2d;
    // The seven sites lie 4 bytes apart and are compared in one go, so two swapped keys show up as
    // a wrong order.
    EXPECT_EQ((std::vector<u32>{b.count_site, b.startcol_site, b.startx_site, b.stream_left_site,
                                b.stream_right_site, b.bufbase_site, b.cap_site}),
              (std::vector<u32>{0x80030000, 0x80030004, 0x80030008, 0x8003000C, 0x80030010, 0x80030014,
                                0x80030018}));
    EXPECT_EQ(b.layer_base, 0x80090000u);
    EXPECT_EQ(b.ring_base, 0x800A0000u);
    EXPECT_EQ(b.map_size_addr, 0x800C0000u);
    EXPECT_EQ(b.layer_stride_addr, 0x80080000u);
    EXPECT_EQ(b.ring_cols, 128u);
    // The largest 32-bit value has to survive without being refused or cut down.
    EXPECT_EQ(b.layer_count, 0xFFFFFFFFu);
    EXPECT_EQ(b.layer_struct_stride, 96u);
    EXPECT_EQ(b.init_func, 0x80031000u);
    EXPECT_EQ(b.packet_cap, 1u);
    EXPECT_TRUE(cfg.backdrop_x_sites.empty());
    EXPECT_EQ(cfg.backdrop_unsquash_funcs, (std::vector<u32>{0x80032000}));
    EXPECT_EQ(cfg.dome_call_sites, (std::vector<u32>{0x80033000, 0x80033010}));
}

TEST(Backgrounds, RingColumnsPowersOfTwoPass) {
    ConfigScratch scratch;
    // 1 is 2 to the power 0 and counts as a power of two. The usual bit test, cols & (cols - 1),
    // is zero for 0 as well, so 0 needs the separate check for a positive value.
    for (const u32 cols : {1u, 2u, 128u})
        EXPECT_EQ(scratch.load("[widescreen.bg2d]\nring_cols = " + std::to_string(cols) + "\n").bg2d.ring_cols, cols);
}

// A string where an integer is due is not turned into a config message: the TOML library's
// exception comes out of load as it is, so code that handles bad files has to reckon with
// toml::type_error too.
TEST(Backgrounds, LayerCountOfTheWrongTypeIsTheLibrarysError) {
    ConfigScratch scratch;
    EXPECT_THROW(scratch.load("[widescreen.bg2d]\nlayer_count = \"3\"\n"), toml::type_error);
}

}  // namespace
