// Frame generation's switches, rates, dynamic-resolution holds and the
// "frame_gen" diagnostics text.
#include "framegen/frame_gen_diag.h"
#include "framegen/frame_gen_record.h"
#include "framegen/frame_gen_settings.h"
#include "framegen/frame_gen_stats.h"
#include "framegen/framegen.h"
#include "gl/thread/render_ring.h"
#include "shell/scoped_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

namespace frame_gen_settings_test {

// Checks frame generation's settings through its public calls: rates, holds, switches, budget
// arithmetic and the diagnostics JSON. The settings and the frame records are shared by the whole
// process, so the fixture resets both before and after each test; otherwise a rate, method or hold
// set by one test would carry over into the next. Tests change state through the setters, or
// directly through the settings and statistics objects, then read it back from the same objects or
// from the text that json() returns.
class FrameGenSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        frame_gen_settings_reset_for_tests();
        frame_gen_record_reset_for_tests();
    }
    void TearDown() override {
        frame_gen_settings_reset_for_tests();
        frame_gen_record_reset_for_tests();
    }
    // The call returns the length of the full text even when it had to cut it, so a result below
    // the buffer size proves that nothing is missing.
    static std::string json() {
        char buf[4096];
        const int n = frame_gen_json(buf, sizeof buf);
        EXPECT_LT(n, static_cast<int>(sizeof buf));
        return std::string(buf);
    }
};

// The setter returns the host rate it replaces, so the results lag one call behind: 0, 144, 120.
// The host rate is stored even when the guest rate is refused; 0.5 and exactly 1.0 are both
// refused, leaving 59.94 and then 30.
TEST_F(FrameGenSettingsTest, RatesKeepTheGuestRateUnlessAboveOne) {
    EXPECT_EQ(frame_gen_guest_rate(), 59.94);
    EXPECT_EQ(frame_gen_set_rates(144.0, 0.5), 0.0);
    EXPECT_EQ(frame_gen_guest_rate(), 59.94);
    EXPECT_EQ(frame_gen_set_rates(120.0, 30.0), 144.0);
    EXPECT_EQ(frame_gen_guest_rate(), 30.0);
    EXPECT_EQ(frame_gen_set_rates(60.0, 1.0), 120.0);
    EXPECT_EQ(frame_gen_guest_rate(), 30.0);
    EXPECT_EQ(frame_gen_settings().host_hz.load(), 60.0);
}

// One hold request and its outcome. Method 0 is redraw and 1 is reprojection; reason 0 is a
// resolution step down and 1 is over budget.
struct HoldCase {
    const char* name;
    int method;
    int reason;
    double seconds;
    double expected_s;  // < 0: no hold
    const char* pending;
};

TEST_F(FrameGenSettingsTest, DynamicResolutionHolds) {
    const HoldCase cases[] = {
        {"reprojection cuts a 2 s hold to 0.05 s", 1, 0, 2.0, 0.05, "dynres stepped down"},
        {"reprojection ignores over budget", 1, 1, 0.1, -1, nullptr},
        {"0 s holds 0.1 s", 0, 0, 0.0, 0.1, "dynres stepped down"},
        {"redraw keeps a stepped-down hold", 0, 0, 0.25, 0.25, "dynres stepped down"},
        {"redraw takes over budget", 0, 1, 0.1, 0.1, "dynres over budget"},
    };
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Needed for each case: a shorter hold does not replace a longer one, so a deadline left
        // by an earlier case could hide this one's result.
        frame_gen_settings_reset_for_tests();
        frame_generation_method(c.method);
        frame_generation(1);
        // The hold reads the clock somewhere between these two samples, so its deadline must lie
        // between before + span and after + span. That needs no guessed tolerance, however slowly
        // the test runs.
        const u64 before = render_clock_ns();
        frame_gen_hold_for_dynres(c.reason, c.seconds);
        const u64 after = render_clock_ns();
        const u64 until = frame_gen_settings().hold_until_ns.load();
        const char* pending = frame_gen_settings().pending_hold_reason.load();
        if (c.expected_s < 0) {
            EXPECT_EQ(until, 0u);
            EXPECT_EQ(pending, nullptr);
            continue;
        }
        const u64 span = static_cast<u64>(c.expected_s * 1e9);
        EXPECT_GE(until, before + span);
        EXPECT_LE(until, after + span);
        EXPECT_STREQ(pending, c.pending);
    }

    // Off: nothing. A shorter hold never cuts a longer one.
    frame_gen_settings_reset_for_tests();
    frame_gen_hold_for_dynres(0, 2.0);
    EXPECT_EQ(frame_gen_settings().hold_until_ns.load(), 0u);
    frame_generation(1);
    frame_gen_hold_for_dynres(0, 2.0);
    const u64 longer = frame_gen_settings().hold_until_ns.load();
    // The deadline stays at the 2 s mark, yet the pending reason becomes that of the newer,
    // shorter request.
    frame_gen_hold_for_dynres(1, 0.1);
    EXPECT_EQ(frame_gen_settings().hold_until_ns.load(), longer);
    EXPECT_STREQ(frame_gen_settings().pending_hold_reason.load(), "dynres over budget");
}

TEST_F(FrameGenSettingsTest, SwitchesForceAndMethodRestartRecording) {
    ScopedEnv env;
    const struct {
        const char* value;
        int forced;
    } force_cases[] = {{"1", 1}, {"1yes", 1}, {"0", 0}, {"", 0}, {"yes", 0}, {nullptr, 0}};
    for (const auto& c : force_cases) {
        // The variable takes effect when generation is switched on, so it is set before each call.
        // Its leading number decides: "1yes" forces, while "yes" and an empty value do not.
        env.set("PSX_FRAME_GEN_FORCE", c.value ? std::optional<std::string>(c.value) : std::nullopt);
        frame_generation(1);
        EXPECT_EQ(frame_gen_settings().forced, c.forced) << (c.value ? c.value : "(absent)");
    }
    EXPECT_TRUE(frame_generation_enabled());

    // A closed record stays valid while the method stays; a change or a
    // switch restarts recording.
    const auto closed_valid = [] { return frame_gen_record(frame_gen_pool().last)->valid; };
    frame_gen_record_frame();
    frame_generation_method(0);
    EXPECT_EQ(closed_valid(), 1);
    frame_generation_method(1);
    EXPECT_EQ(frame_generation_method_get(), 1);
    EXPECT_EQ(closed_valid(), 0);
    // The method change has already invalidated the last closed record, so a fresh one is closed
    // here; without it the check after switching off would pass whatever the switch did.
    frame_gen_record_frame();
    frame_generation(0);
    EXPECT_FALSE(frame_generation_enabled());
    EXPECT_EQ(closed_valid(), 0);
}

TEST_F(FrameGenSettingsTest, RateMultipleAndBudgetShare) {
    // The multiple is the period times the host rate, rounded to nearest: 2 / 59.94 * 60 = 2.002
    // gives 2, and 2 / 59.94 * 144 = 4.8 gives 5. A product of 1000 is capped at 64, and a zero
    // period gives 0.
    EXPECT_EQ(frame_gen_rate_multiple(2 / 59.94, 60.0), 2);
    EXPECT_EQ(frame_gen_rate_multiple(1 / 59.94, 59.94), 1);
    EXPECT_EQ(frame_gen_rate_multiple(2 / 59.94, 144.0), 5);
    EXPECT_EQ(frame_gen_rate_multiple(1.0, 1000.0), 64);
    EXPECT_EQ(frame_gen_rate_multiple(0.0, 60.0), 0);
    // Not threaded: the real frame keeps the whole period.
    frame_generation(1);
    frame_gen_settings().flip_vblanks = 2;
    frame_gen_set_rates(60.0, 59.94);
    frame_gen_stats().gen_cost_s = 0.004;
    EXPECT_EQ(frame_gen_budget_share(), 1.0);
}

TEST_F(FrameGenSettingsTest, JsonHasTheKeysInOrder) {
    const std::string text = json();
    std::vector<std::string> keys;
    // Matches only quoted names followed by a colon, so string values are not taken for keys. The
    // comparison fails on a missing, extra or reordered key.
    const std::regex key("\"([a-z_0-9]+)\":");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), key); it != std::sregex_iterator(); ++it)
        keys.push_back((*it)[1]);
    const std::vector<std::string> expected = {
        "enabled", "active", "forced", "generated", "real", "flips", "dups", "flushed", "not_planned", "last_n",
        "slots", "flip_vblanks", "refresh_hz", "real_ms", "gen_ms", "gen_cpu_ms", "gen_gpu_ms", "swap_ms",
        "match_ms", "prims", "views", "pairs", "inliers", "src_triangles", "breaker_s", "trips", "last_trip",
        "held_s", "last_hold", "swaps", "gen_samples", "gen_cold", "gen_probes", "ignored_late", "ignored_bp",
        "real_cpu_ms", "real_gpu_ms", "ceiling", "trips_late", "trips_backed_up", "trips_behind", "place_camera",
        "place_object", "place_neighbour", "place_unchanged", "cam_angle_deg", "cam_shift", "clamped", "guessed",
        "verdict_ok", "rejected", "reject_why", "noplan_why", "rp_ms", "rp_zn", "reprojected",
        "reproject_fallback", "reproject", "np", "end_ahead", "end_bp", "end_phase"};
    EXPECT_EQ(keys, expected);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(text.rfind("\"enabled\":0,\"active\":0,\"forced\":0,\"generated\":0,", 0), 0u) << text;
    EXPECT_NE(text.find(",\"breaker_s\":0.00,\"trips\":0,\"last_trip\":\"\",\"held_s\":0.00,\"last_hold\":\"\","),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(",\"refresh_hz\":0.0,"), std::string::npos);
    EXPECT_NE(text.find(",\"cam_angle_deg\":0.000,\"cam_shift\":0.0,"), std::string::npos);
    EXPECT_NE(text.find(",\"rp_ms\":[0.000,0.000,0.000],"), std::string::npos);
    EXPECT_NE(text.find(",\"np\":[0,0,0,0],"), std::string::npos);
}

TEST_F(FrameGenSettingsTest, JsonPrintsTheStatisticsAndCutsToTheBuffer) {
    FrameGenStats& s = frame_gen_stats();
    frame_generation_method(1);
    frame_generation(1);
    frame_gen_set_rates(143.856, 59.94);
    s.generated.fetch_add(12);
    // The value is the cosine of half the angle: 2 * acos(0.5) = 120 degrees.
    s.cam_w = 0.5;  // 120 degrees
    // An absolute time on the render clock, in seconds. The text prints what remains, which
    // shrinks between calls, so the test only requires that it is not 0.00.
    s.breaker_until_s = static_cast<double>(render_clock_ns()) / 1e9 + 30.0;
    s.last_trip = "guest late";
    s.np[2] = 5;
    s.rp_warp_ms = 1.25;
    frame_gen_set_noplan_why("older list invalid");
    const std::string text = json();
    EXPECT_EQ(text.rfind("\"enabled\":1,\"active\":0,\"forced\":0,\"generated\":12,", 0), 0u) << text;
    EXPECT_NE(text.find(",\"refresh_hz\":143.9,"), std::string::npos) << text;
    EXPECT_NE(text.find(",\"last_trip\":\"guest late\","), std::string::npos);
    EXPECT_EQ(text.find(",\"breaker_s\":0.00,"), std::string::npos);
    EXPECT_NE(text.find(",\"cam_angle_deg\":120.000,"), std::string::npos) << text;
    EXPECT_NE(text.find(",\"noplan_why\":\"older list invalid\","), std::string::npos);
    EXPECT_NE(text.find(",\"rp_ms\":[0.000,0.000,1.250],"), std::string::npos);
    EXPECT_NE(text.find(",\"reproject\":1,\"np\":[0,0,5,0],"), std::string::npos);

    // A buffer too small: the full length, a cut and terminated text.
    char small[16];
    std::memset(small, '#', sizeof small);
    const int whole = frame_gen_json(small, sizeof small);
    // Compares lengths from separate calls. The breaker's remaining time may tick from 29.99 to
    // 29.98 in between, but its width stays the same while it is at least 10 s.
    EXPECT_EQ(whole, static_cast<int>(json().size()));
    // Sixteen bytes hold 15 characters and the terminator.
    EXPECT_EQ(std::string(small), text.substr(0, 15));
    // A null buffer of size 0 only measures the text.
    EXPECT_EQ(frame_gen_json(nullptr, 0), whole);
}

}  // namespace frame_gen_settings_test
