// [video], [audio] and [controller] of the game description, and the video
// value parsers the user settings share.
#include "config/config_read.h"
#include "config/game_config.h"
#include "config/game_config_sections.h"

#include <gtest/gtest.h>

#include "config_fixture_support.h"

namespace fs = std::filesystem;

namespace {

// Feeds small TOML texts to the config loader and compares either the record it fills or the exact
// error text. Refused input stands in tables of name, TOML and message that feed the parameterised
// ConfigErrorTest; accepted input goes through a ConfigScratch, whose load result carries the
// runtime record. The parsers for resolution lines and aspect ratios are also called directly,
// where a refusal must leave the output arguments untouched. Several limits are tried from both
// sides, such as 8640 and 8641 lines, so a changed limit has to be changed in both places.
constexpr const char* INTERNAL_RESOLUTION_MESSAGE =
    "[video] internal_resolution must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a number of lines";
constexpr const char* ASPECT_MESSAGE_HEAD =
    "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", "
    "\"16:9\"): ";

// The integer 1 is refused for internal_resolution; the parser returns 1 for native, which has to
// be asked for by word. Not-a-number compares false against both bounds, so a bloom check that
// only looks for values below 0 or above 2 would let it through. 0x100000000 has 32 zero bits at
// the bottom: narrowed before the check it would become 0, an accepted value, so the range test
// has to see the full number.
INSTANTIATE_TEST_SUITE_P(
    Video, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"SupersamplingZero", "[video]\nsupersampling = 0\n", "[video] supersampling out of range (1..32): 0"},
        ConfigErrorCase{"Depth24Margin", "[video]\ndepth24_trailing_margin = 65\n",
                  "[video] depth24_trailing_margin out of range (0..64): 65"},
        ConfigErrorCase{"ResolutionOneAsInteger", "[video]\ninternal_resolution = 1\n", INTERNAL_RESOLUTION_MESSAGE},
        ConfigErrorCase{"ResolutionAboveLimit", "[video]\ninternal_resolution = 8641\n", INTERNAL_RESOLUTION_MESSAGE},
        ConfigErrorCase{"ResolutionTrailingLetters", "[video]\ninternal_resolution = \"720P60\"\n",
                  INTERNAL_RESOLUTION_MESSAGE},
        ConfigErrorCase{"ResolutionEmpty", "[video]\ninternal_resolution = \"\"\n", INTERNAL_RESOLUTION_MESSAGE},
        ConfigErrorCase{"DynamicMinFloat", "[video]\ndynamic_resolution_min = 720.0\n",
                  "[video] dynamic_resolution_min must be native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or a "
                  "number of lines"},
        ConfigErrorCase{"ReferenceLines", "[video]\nresolution_reference_lines = 119\n",
                  "[video] resolution_reference_lines out of range (120..1024): 119"},
        ConfigErrorCase{"AntialiasingCase", "[video]\nantialiasing_mode = \"FXAA\"\n",
                  "[video] antialiasing_mode must be \"off\", \"fxaa\" or \"fxaa_hq\": FXAA"},
        ConfigErrorCase{"BloomNegative", "[video]\nbloom = -0.1\n", "[video] bloom out of range (0.0..2.0): -0.1"},
        ConfigErrorCase{"BloomNan", "[video]\nbloom = nan\n", "[video] bloom out of range (0.0..2.0): nan"},
        ConfigErrorCase{"SupersampleAbove", "[video]\nsupersample = 4.5\n", "[video] supersample out of range (1.0..4.0): 4.5"},
        ConfigErrorCase{"TextureFiltering", "[video]\ntexture_filtering = \"linear\"\n",
                  "[video] texture_filtering must be \"nearest\", \"bilinear\" or \"xbr\": linear"},
        ConfigErrorCase{"FmvFilter", "[video]\nfmv_filter = \"xbr\"\n",
                  "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": xbr"},
        ConfigErrorCase{"Renderer", "[video]\nrenderer = \"OpenGL\"\n",
                  "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
        ConfigErrorCase{"TextureLod", "[video]\ntexture_lod = \"on\"\n", "[video] texture_lod must be \"off\" or \"mipmap\": on"},
        ConfigErrorCase{"Anisotropic", "[video]\nanisotropic_filtering = 17\n", "[video] anisotropic_filtering must be 1..16: 17"},
        ConfigErrorCase{"Dithering", "[video]\ndithering = \"coarse\"\n",
                  "[video] dithering must be \"on\", \"fine\" or \"off\": coarse"},
        ConfigErrorCase{"PgxpSeamShowsNoValue", "[video]\npgxp_seam = \"medium\"\n",
                  "[video] pgxp_seam must be \"off\", \"fine\" or \"wide\""},
        ConfigErrorCase{"CrtFilter", "[video]\ncrt_filter = \"pvm\"\n",
                  "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": pvm"},
        ConfigErrorCase{"NoXaHoldBelow", "[video]\nfmv_skip_no_xa_hold = 3\n",
                  "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        ConfigErrorCase{"NoXaHoldAbove", "[video]\nfmv_skip_no_xa_hold = 3601\n",
                  "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
        ConfigErrorCase{"FrameGenerationMethod", "[video]\nframe_generation_method = \"warp\"\n",
                  "[video] frame_generation_method must be \"redraw\"|\"reprojection\": warp"},
        ConfigErrorCase{"VsyncCase", "[video]\nvsync = \"VSYNC\"\n",
                  "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\"|\"vrr\": VSYNC"},
        ConfigErrorCase{"InterpolationSixty", "[video]\nframe_interpolation_fps = 60\n",
                  "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        ConfigErrorCase{"InterpolationNegative", "[video]\nframe_interpolation_fps = -1\n",
                  "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
        ConfigErrorCase{"InterpolationBeyond32Bits", "[video]\nframe_interpolation_fps = 0x100000000\n",
                  "[video] frame_interpolation_fps must be 0 (display) or >= 90"}),
    config_error_case_name);

// The prefix must differ from the other instantiations of ConfigErrorTest, since gtest builds the
// test names from it. The two shortcut cases without a button show the order of checks: the known
// word rewind gets as far as the missing button, while an empty word is stopped earlier with the
// list of words.
INSTANTIATE_TEST_SUITE_P(
    AudioController, ConfigErrorTest,
    ::testing::Values(
        ConfigErrorCase{"BufferBelow", "[audio]\nbuffer_ms = 29\n", "[audio] buffer_ms out of range (30..500): 29"},
        ConfigErrorCase{"BufferAbove", "[audio]\nbuffer_ms = 501\n", "[audio] buffer_ms out of range (30..500): 501"},
        ConfigErrorCase{"HybridMode", "[controller]\np1_mode = \"hybrid\"\n",
                  "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a "
                  "game.toml value. Use \"analog\" or \"digital\" here."},
        ConfigErrorCase{"DeadzoneAbove", "[controller]\ndeadzone = 32768\n",
                  "[controller] deadzone out of range (0..32767): 32768"},
        ConfigErrorCase{"DeadzoneNegative", "[controller]\ndeadzone = -1\n", "[controller] deadzone out of range (0..32767): -1"},
        ConfigErrorCase{"AntiDeadzone", "[controller]\nanti_deadzone = 32768\n",
                  "[controller] anti_deadzone out of range (0..32767): 32768"},
        ConfigErrorCase{"MultitapPortZero", "[controller]\nmultitap_port = 0\n", "[controller] multitap_port must be 1 or 2, got 0"},
        ConfigErrorCase{"MultitapPortThree", "[controller]\nmultitap_port = 3\n", "[controller] multitap_port must be 1 or 2, got 3"},
        ConfigErrorCase{"ShortcutWithoutButton", "[controller]\ndirect_shortcut = \"rewind\"\n",
                  "[controller] direct_shortcut needs direct_shortcut_button"},
        ConfigErrorCase{"ShortcutCase", "[controller]\ndirect_shortcut = \"Rewind\"\ndirect_shortcut_button = \"a\"\n",
                  "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or "
                  "fast_forward_toggle, got 'Rewind'"},
        ConfigErrorCase{"ShortcutEmpty", "[controller]\ndirect_shortcut = \"\"\n",
                  "[controller] direct_shortcut must be rewind, save_state_menu, fast_forward or "
                  "fast_forward_toggle, got ''"}),
    config_error_case_name);

TEST(VideoSection, ValuesAreEncoded) {
    ConfigScratch scratch;
    const RuntimeConfig rt = scratch.load(R"([video]
supersampling = 32
internal_resolution = "0720"
dynamic_resolution_min = "1080p"
antialiasing_mode = "fxaa_hq"
bloom = 2
post_shader = "shaders/crt.glsl"
supersample = 1.2345
texture_filtering = "xbr"
renderer = "software"
pgxp_tolerance = 1
pgxp_position_fallback = false
dithering = "scaled"
pgxp_seam = "wide"
scanline_strength = 3
fmv_skip_total_table = 0x1FFFFFFFF
fmv_skip_no_xa_hold = 3600
vsync = "adaptive"
frame_interpolation_fps = 90
aspect_ratio = "8:6"
)").runtime;
    EXPECT_EQ(rt.supersampling, 32u);
    // The leading zero does not switch to octal, which would give 464 instead of 720.
    EXPECT_EQ(rt.internal_resolution, 720);
    EXPECT_EQ(rt.dynamic_resolution_min, 1080);
    EXPECT_EQ(rt.antialiasing_mode, 2);
    EXPECT_EQ(rt.bloom, 2.0f);
    EXPECT_EQ(rt.post_shader, scratch.dir() / "shaders/crt.glsl");
    // Stored in thousandths with rounding: 1.2345 times 1000 is 1234.5, which becomes 1235, where
    // cutting off would give 1234.
    EXPECT_EQ(rt.supersample, 1235);
    // The code is not the word's place in the error message, where xbr stands third and would be 2
    // counting from zero.
    EXPECT_EQ(rt.texture_filtering, 3);
    EXPECT_EQ(rt.renderer, 0);
    EXPECT_TRUE(rt.has_pgxp_tolerance);
    EXPECT_EQ(rt.pgxp_tolerance, 1.0);
    // The flag says that the key was written, which a stored false alone could not tell apart from
    // a missing key.
    EXPECT_TRUE(rt.has_pgxp_position_fallback);
    EXPECT_FALSE(rt.pgxp_position_fallback);
    EXPECT_EQ(rt.dithering, 1);
    EXPECT_EQ(rt.pgxp_seam, 2);
    // Clamped rather than refused, unlike bloom: 3 becomes 1.0, and the -2 further down becomes
    // 0.0.
    EXPECT_EQ(rt.scanline_strength, 1.0);
    // 0x1FFFFFFFF loses bit 32, and the remaining 0xFFFFFFFF reads as -1 in a signed field.
    EXPECT_EQ(rt.fmv_skip_total_table, -1);  // an unchecked key keeps the low 32 bits
    EXPECT_EQ(rt.fmv_skip_no_xa_hold, 3600);
    EXPECT_EQ(rt.vsync, -1);
    EXPECT_EQ(rt.frame_interpolation_fps, 90);
    // The pair is stored as written and not reduced to 4:3, so equal ratios can have different
    // stored pairs.
    EXPECT_EQ(rt.aspect_ratio_w, 8u);
    EXPECT_EQ(rt.aspect_ratio_h, 6u);

    EXPECT_EQ(scratch.load("[video]\nsupersample = 2\n").runtime.supersample, 2000);
    EXPECT_EQ(scratch.load("[video]\nsupersample = 1.25\n").runtime.supersample, 1250);
    EXPECT_EQ(scratch.load("[video]\nscanline_strength = -2\n").runtime.scanline_strength, 0.0);
    EXPECT_EQ(scratch.load("[video]\ninternal_resolution = 8640\n").runtime.internal_resolution, 8640);
    EXPECT_EQ(scratch.load("[video]\ninternal_resolution = 2\n").runtime.internal_resolution, 2);
    // An empty string must stay an empty path; joined to the directory it would look like a
    // configured shader.
    EXPECT_TRUE(scratch.load("[video]\npost_shader = \"\"\n").runtime.post_shader.empty());
    // [video] offer_vulkan is also a member of the runtime record.
    EXPECT_TRUE(scratch.load("[video]\noffer_vulkan = true\n").runtime.offer_vulkan);
}

TEST(VideoSection, AspectRatioMessageShowsTheText) {
    ConfigScratch scratch;
    // 100:75 equals 4:3 as a ratio and is refused all the same, so lying within the two limits is
    // not enough.
    EXPECT_EQ(scratch.error("[video]\naspect_ratio = \"100:75\"\n"), std::string(ASPECT_MESSAGE_HEAD) + "100:75");
}

// Words are matched without regard to case, with native giving 1 and display giving -1, while bare
// numbers must lie between 2 and 8640. 00000000002 passes, so the limit is on the value and not on
// the number of digits.
TEST(VideoValues, ResolutionLines) {
    const std::pair<const char*, s32> accepted[] = {
        {"native", 1}, {"Native", 1}, {"NATIVE", 1}, {"display", -1}, {"4k", 2160}, {"4K", 2160}, {"8k", 4320},
        {"1080p", 1080}, {"1080", 1080}, {"0720", 720}, {"2", 2}, {"8640", 8640}, {"00000000002", 2}};
    for (const auto& [text, lines] : accepted) {
        s32 out = 0;
        EXPECT_TRUE(parse_resolution_lines(text, out)) << text;
        EXPECT_EQ(out, lines) << text;
    }
    // 720P60 and 12a show that the whole text has to match, and the long row of nines must not
    // wrap round into the accepted range. 77 is a marker that none of these texts denotes, so
    // finding it again proves that a refusal writes nothing.
    for (const char* text : {"", "1", "0", "8641", "12a", "720P60", " 720", "-1", "99999999999999999999"}) {
        s32 out = 77;
        EXPECT_FALSE(parse_resolution_lines(text, out)) << text;
        EXPECT_EQ(out, 77) << text;
    }
    s32 out = 77;
    EXPECT_FALSE(parse_resolution_lines(nullptr, out));
}

TEST(VideoValues, AspectRatios) {
    const std::tuple<const char*, u32, u32> accepted[] = {
        {"4:3", 4, 3}, {"16:9", 16, 9}, {"21:9", 21, 9}, {"32:9", 32, 9}, {"8:6", 8, 6}, {" 16:+9", 16, 9}};
    for (const auto& [text, w, h] : accepted) {
        u32 width = 0;
        u32 height = 0;
        EXPECT_TRUE(parse_aspect_ratio(text, width, height)) << text;
        EXPECT_EQ(width, w) << text;
        EXPECT_EQ(height, h) << text;
    }
    // 3:4 is 0.75 and lies below 4:3; 33:9 is about 3.67 and lies above 32:9, about 3.56. A
    // trailing blank is refused, although the accepted list has a blank in front and a plus sign.
    for (const char* text : {"3:4", "33:9", "16:", ":9", "16:9x", "100:75", "16", "16/9", "16:9 ", "0:0",
                             "99999999999:9"}) {
        // Different starting values for the two outputs expose a parser that stores the width
        // before it finds the height wrong, as it could for a text that ends at the colon.
        u32 width = 1;
        u32 height = 2;
        EXPECT_FALSE(parse_aspect_ratio(text, width, height)) << text;
        EXPECT_EQ(width, 1u) << text;
        EXPECT_EQ(height, 2u) << text;
    }
}

// Several keys can set the same pad mode, so the tests pin down which one wins. Each load gives a
// record that replaces rt whole, and no flag carries over from the text before.
TEST(ControllerSection, LaterKeysWin) {
    ConfigScratch scratch;
    RuntimeConfig rt = scratch.load("[controller]\ndefault_analog = false\n").runtime;
    EXPECT_TRUE(rt.has_pad_modes);
    EXPECT_EQ(rt.p1_mode, PAD_MODE_DIGITAL);
    EXPECT_EQ(rt.p2_mode, PAD_MODE_DIGITAL);

    rt = scratch.load("[controller]\np1_analog = false\ndefault_mode = \"analog\"\n").runtime;
    // default_mode wins over p1_analog = false, although it is the less specific key.
    EXPECT_EQ(rt.p1_mode, PAD_MODE_ANALOG);

    rt = scratch.load(R"([controller]
default_mode = "digital"
p1_mode = "Digital"
p2_mode = "dualshock"
p1_device = ""
p2_device = "pad0"
deadzone = 32767
multitap_port = 2
multitap = false
direct_shortcut = "fast_forward_toggle"
direct_shortcut_button = "rightshoulder"
anti_deadzone = 0
)").runtime;
    // The capital letter is accepted: had Digital been an unknown word, the result would be
    // analog, as for dualshock on the next line.
    EXPECT_EQ(rt.p1_mode, PAD_MODE_DIGITAL);
    EXPECT_EQ(rt.p2_mode, PAD_MODE_ANALOG);  // an unknown word falls back to analog
    EXPECT_FALSE(rt.has_p1_device);
    EXPECT_TRUE(rt.has_p2_device);
    EXPECT_EQ(rt.p2_device, "pad0");
    EXPECT_TRUE(rt.has_deadzone);
    EXPECT_EQ(rt.deadzone, 32767u);
    EXPECT_EQ(rt.multitap_port, 2u);
    // Written with the value false, so the flag is true; multitap_analog is absent and its flag
    // stays false.
    EXPECT_TRUE(rt.has_multitap);
    EXPECT_FALSE(rt.multitap);
    EXPECT_FALSE(rt.has_multitap_analog);
    EXPECT_EQ(rt.direct_shortcut, "fast_forward_toggle");
    EXPECT_EQ(rt.direct_shortcut_button, "rightshoulder");
    EXPECT_TRUE(rt.has_anti_deadzone);

    // The button alone is ignored.
    EXPECT_EQ(scratch.load("[controller]\ndirect_shortcut_button = \"a\"\n").runtime.direct_shortcut_button, "");
}

// Both ends of the range are inclusive: 30 and 500 load, while 29 and 501 are among the refused
// cases.
TEST(AudioSection, BoundsPass) {
    ConfigScratch scratch;
    EXPECT_EQ(scratch.load("[audio]\nbuffer_ms = 30\n").runtime.buffer_ms, 30u);
    const RuntimeConfig rt = scratch.load("[audio]\nbuffer_ms = 500\nspu_hq = true\n").runtime;
    EXPECT_EQ(rt.buffer_ms, 500u);
    EXPECT_TRUE(rt.spu_hq);
}

}  // namespace
