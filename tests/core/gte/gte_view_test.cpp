// The view and widescreen settings and the field-of-view loader.
#include "gte_fixture.h"

#include "core/gte/gte_fov.h"

#include <sstream>
#include <string>

namespace gte_test {
namespace {

using GteView = GteTest;

// The squeeze is 4h / 3w in lowest terms: 16:9 gives 36/48 = 3/4 and 21:9 gives 36/63 = 4/7. A
// side that is zero or negative falls back to 1/1, as does a width so large that 3w no longer fits
// 32 bits.
TEST_F(GteView, RatiosFromAspects) {
    struct Case {
        s32 w, h, num, den;
    } cases[] = {{16, 9, 3, 4}, {4, 3, 1, 1}, {0, 9, 1, 1}, {21, 9, 4, 7}, {16, -9, 1, 1}, {0x7FFFFFFF, 1, 1, 1}};
    for (const auto& k : cases) {
        gte_set_wide_aspect(k.w, k.h);
        EXPECT_EQ(gte_view_settings().wide_num, k.num) << k.w << ":" << k.h;
        EXPECT_EQ(gte_view_settings().wide_den, k.den) << k.w << ":" << k.h;
    }
    // The dome ratio is the inverse, 3w / 4h, so 16:9 gives 48/36. An aspect of 4:3 is stored as
    // 1/1 yet leaves the dome switched on.
    ws_set_dome(1, 16, 9);
    EXPECT_EQ(gte_view_settings().dome_num, 48) << "not reduced";
    EXPECT_EQ(gte_view_settings().dome_den, 36);
    ws_set_dome(1, 4, 3);
    EXPECT_EQ(gte_view_settings().dome_on, 1);
    EXPECT_EQ(gte_view_settings().dome_num, 1);
    EXPECT_EQ(gte_view_settings().dome_den, 1);
}

TEST_F(GteView, EffectiveProjectionDistance) {
    struct Case {
        s32 num, den;
        u16 h;
        u32 effective;
    } cases[] = {{1, 1, 0x200, 0x200}, {1000, 1250, 0x200, 0x199}, {0, 5, 0x200, 0x200},  // invalid: 1/1
                 {1, 1000, 5, 1},      {8, 1, 0xFFFF, 0xFFFF},      {1000, 500, 0, 0},
                 {1000, 500, 0x8000, 0xFFFF}};
    // The result is H * num / den, truncated and held to 1-0xFFFF: 512 * 1000 / 1250 = 409.6 gives
    // 0x199, 5 / 1000 is raised to 1, and 0x8000 * 2 stops at 0xFFFF. H 0 is exempt from the lower
    // limit and stays 0.
    for (const auto& k : cases) {
        gte_set_fov_ratio(k.num, k.den);
        EXPECT_EQ(gte_effective_h(k.h), k.effective) << k.num << "/" << k.den << " H " << k.h;
    }
}

TEST_F(GteView, DomeCallSitesAreClampedAndMasked) {
    u32 sites[40];
    for (u32 i = 0; i < 40; ++i) sites[i] = 0x80000000u + i;
    // Of 40 sites the first 32 are kept, and the top address bit is masked off, so 0x8000001F is
    // stored as 31. A negative count empties the list.
    ws_set_dome_call_sites(sites, 40);
    EXPECT_EQ(gte_view_settings().dome_site_count, 32);
    EXPECT_EQ(gte_view_settings().dome_sites[31], 31u);
    ws_set_dome_call_sites(sites, -3);
    EXPECT_EQ(gte_view_settings().dome_site_count, 0);
}

// Parses the text from memory; "game.toml" is only the source name handed to the parser.
double load(const std::string& text) {
    std::istringstream in(text);
    return gte_load_fov_scale(toml::parse(in, "game.toml"));
}

// Integers and floats are both accepted, 8 is the inclusive upper limit and 0 is excluded. A
// missing key or table quietly gives 1.0; a bad value gives 1.0 with a message. NaN compares false
// with every bound, so it needs to end up on the rejecting side.
TEST_F(GteView, FovScaleFromTheGameDescription) {
    struct Case {
        const char* text;
        double scale;
        const char* reason;  // null: no message
    } cases[] = {
        {"[video]\nfov_scale = 8\n", 8.0, nullptr},
        {"[video]\nfov_scale = 2\n", 2.0, nullptr},
        {"[video]\nfov_scale = 1.25\n", 1.25, nullptr},
        {"title = \"x\"\n", 1.0, nullptr},
        {"[video]\nwidth = 3\n", 1.0, nullptr},
        {"[video]\nfov_scale = 8.0001\n", 1.0, "must be > 0 and <= 8"},
        {"[video]\nfov_scale = 0\n", 1.0, "must be > 0 and <= 8"},
        {"[video]\nfov_scale = -1\n", 1.0, "must be > 0 and <= 8"},
        {"[video]\nfov_scale = nan\n", 1.0, "must be > 0 and <= 8"},
        {"[video]\nfov_scale = \"wide\"\n", 1.0, "must be a number"},
        {"[video]\nfov_scale = true\n", 1.0, "must be a number"},
    };
    for (const auto& k : cases) {
        // Capturing anew for each case keeps messages apart, and the exact comparison also fails
        // on a second message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(load(k.text), k.scale) << k.text;
        const std::string err = testing::internal::GetCapturedStderr();
        if (k.reason) {
            EXPECT_EQ(err, std::string("kelvane: [video] fov_scale ignored (") + k.reason + "); using 1.0 (faithful)\n")
                << k.text;
        } else {
            EXPECT_EQ(err, "") << k.text;
        }
    }
    // Here video is a number instead of a table, so the lookup of the key inside it fails. Only a
    // fragment of the message is matched.
    testing::internal::CaptureStderr();
    EXPECT_EQ(load("video = 3\n"), 1.0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fov_scale ignored"), std::string::npos)
        << "a type error of the reader is reported too";
}

TEST_F(GteView, DiagnosticsStubsAnswerEmpty) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // The stub writes just a terminator: the first byte becomes 0 and the second keeps its 'x'.
    // The next stub must also accept a null buffer with a nonzero size.
    EXPECT_EQ(gte_ring_dump_json_stub(buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(gte_frame_stats_json_stub(nullptr, 10), 0);
    EXPECT_EQ(gte_debug_state_stub() + gte_ring_dump_stub() + gte_latch_dump_stub() + gte_intpl_dump_stub(), 0);
}

}  // namespace
}  // namespace gte_test
