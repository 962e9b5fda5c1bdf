// Temporal blending's settings without a GL window: the rates and the state
// line of each, the mode and source switches, and the hold switch, each
// against whether it resets the blending history.
#include "gl/gl_frame.h"
#include "gl/gl_options.h"
#include "gl/gl_renderer.h"
#include "gl/present/present.h"
#include "gl/present/present_blend.h"

#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <string>

namespace blend_settings_test {
namespace {

// The settings and the history are globals, so they are reset both before and after each test;
// otherwise a rate or a hold left by one test would change what the next sees as a change.
class BlendSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.unset("PSX_GL_INTERP_DIAG");
        present_blend_settings_reset();
    }
    void TearDown() override { present_blend_settings_reset(); }
    // A history with two frames, so that a reset shows.
    static void fill_history() {
        gl_blend_history.count = 2;
        gl_blend_history.weight = 0.5;
    }
    // Empty means no frames and full weight. Both differ from what fill_history() sets, so a reset
    // of only one of them is not taken for a whole one.
    static bool history_reset() { return gl_blend_history.count == 0 && gl_blend_history.weight == 1.0; }
    ScopedEnv env_;
};

// A set rate is used as it is; with rate 0 the host's rate is used, but not below the guest's:
// host 50 and guest 59.94 give 59.94, printed as 59.9. A rate of 1200 or a guest rate of 0.5 turns
// blending off as the switch does.
TEST_F(BlendSettingsTest, RatesTable) {
    struct Case {
        const char* name;
        int enable;
        double host, rate, guest;
        int mode;
        int on;
        double present_hz;
        const char* line;
    };
    const Case cases[] = {
        {"guest 59.94 on 144 Hz", 1, 144.0, 0.0, 59.94, 0, 1, 144.0,
         "kelvane: GL temporal frame blending enabled: 144.0 presents/s from 59.940 guest frames/s on the render "
         "thread (linear blend; no motion vectors)\n"},
        {"host 50 Hz raises the rate to the guest's", 1, 50.0, 0.0, 59.94, 1, 1, 59.94,
         "kelvane: GL temporal frame blending enabled: 59.9 presents/s from 59.940 guest frames/s on the render "
         "thread (change-adaptive blend; no motion vectors)\n"},
        {"a set rate wins over the host's", 1, 60.0, 120.0, 59.94, 2, 1, 120.0,
         "kelvane: GL temporal frame blending enabled: 120.0 presents/s from 59.940 guest frames/s on the render "
         "thread (hold, in-between frames from render passes; no motion vectors)\n"},
        {"rate 1200", 1, 144.0, 1200.0, 59.94, 0, 0, 0.0,
         "kelvane: GL temporal frame blending disabled (host 144.0 Hz)\n"},
        {"guest 0.5 Hz", 1, 144.0, 0.0, 0.5, 0, 0, 0.0,
         "kelvane: GL temporal frame blending disabled (host 144.0 Hz)\n"},
        {"switched off", 0, 144.0, 0.0, 59.94, 0, 0, 0.0,
         "kelvane: GL temporal frame blending disabled (host 144.0 Hz)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        present_blend_settings_reset();
        testing::internal::CaptureStdout();
        const int n = set_interpolation(c.enable, c.host, c.rate, c.guest, c.mode);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, c.line);
        // The return value is the number of characters printed, for the disabled line as well.
        EXPECT_EQ(n, static_cast<int>(out.size()));
        EXPECT_EQ(gl_blend.on, c.on);
        EXPECT_DOUBLE_EQ(gl_blend.present_hz, c.present_hz);
        // Switched off, the guest and present rates read 0, while the host rate keeps the value
        // given, which the disabled line also prints.
        EXPECT_DOUBLE_EQ(gl_blend.guest_hz, c.on ? c.guest : 0.0);
        EXPECT_DOUBLE_EQ(gl_blend.host_hz, c.host);
        InterpolationDiag d{};
        interpolation_diag(&d);
        EXPECT_EQ(d.enabled, c.on);
        EXPECT_DOUBLE_EQ(d.target_hz, c.present_hz);
    }
}

TEST_F(BlendSettingsTest, WhatResetsTheHistory) {
    testing::internal::CaptureStdout();
    set_interpolation(1, 144.0, 0.0, 59.94, 0);
    // The same rates again keep the history; another rate resets it.
    fill_history();
    // Only the mode differs from the first call, so the frames stay while the adaptive flag
    // changes.
    set_interpolation(1, 144.0, 0.0, 59.94, 1);
    EXPECT_FALSE(history_reset());
    EXPECT_TRUE(gl_blend.adaptive);
    // With no set rate the present rate follows the host, from 144 to 120, and frames weighted for
    // the old rate are dropped.
    set_interpolation(1, 120.0, 0.0, 59.94, 1);
    EXPECT_TRUE(history_reset());
    testing::internal::GetCapturedStdout();

    // The blend mode keeps it.
    fill_history();
    // The hold and adaptive flags exclude each other: choosing mode 2 also clears the flag that
    // mode 1 had set.
    set_interpolation_blend(2);
    EXPECT_FALSE(history_reset());
    EXPECT_TRUE(gl_blend.hold_mode);
    EXPECT_FALSE(gl_blend.adaptive);

    // The flip source resets it when it changes, and says so while on.
    testing::internal::CaptureStdout();
    // Blending is still on from the calls above, which the message depends on.
    set_interpolation_source(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "kelvane: GL temporal blending follows guest frame flips (flip-aware source)\n");
    EXPECT_TRUE(history_reset());
    fill_history();
    testing::internal::CaptureStdout();
    // The same source again is not a change, so the refilled history must survive.
    set_interpolation_source(1);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(history_reset());
}

TEST_F(BlendSettingsTest, HoldingTwiceResetsOnlyAtEachChange) {
    struct Step {
        int hold;
        bool resets;
    };
    // The order matters: holding starts at 0 after SetUp, so the first 1 is a change and the
    // second is not, and likewise for the two zeros.
    const Step steps[] = {{1, true}, {1, false}, {0, true}, {0, false}};
    for (const Step& s : steps) {
        // Refilled before every step, or the reset of the step before would still show and be
        // counted for this one.
        fill_history();
        present_set_blend_hold(s.hold);
        EXPECT_EQ(history_reset(), s.resets) << "hold " << s.hold;
        EXPECT_EQ(gl_blend.held, s.hold);
    }
    // Without a GL window blending is never allowed.
    testing::internal::CaptureStdout();
    // The last step left the hold at 0 and this turns blending on, so neither of those two
    // switches accounts for the refusal below.
    set_interpolation(1, 144.0, 0.0, 59.94, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(present_blend_allowed(), 0);
}

TEST(BlendDumpName, SequenceImageAndWeight) {
    // The numbers are padded with zeros to three, two and five digits: 7 gives 007, 2 gives 02 and
    // 512 gives 00512.
    EXPECT_EQ(present_blend_dump_name("dumps", 7, 2, 512), "dumps/g007_02_a00512.png");
}

}  // namespace
}  // namespace blend_settings_test
