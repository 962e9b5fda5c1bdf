// Dynamic resolution's set-up and frame feed without a GPU: the level range
// and its line, the holds the feed puts on the load controller, the frames
// that give no sample, and the CSV trace.
#include "shell/frame/dynres.h"

#include "framegen/frame_gen_settings.h"
#include "gl/dynres/dynres_control.h"
#include "gl/thread/render_ring.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace dynres_test {
namespace {

constexpr u64 kFreq = 1000000;  // 1 MHz counter
constexpr u64 kTick = 16667;    // one frame at 60 Hz

std::string setup_line(const DynresSetupInputs& in) {
    testing::internal::CaptureStdout();
    dynres_setup_from(in);
    return testing::internal::GetCapturedStdout();
}

DynresSetupInputs display_inputs(int max_level, int display_lines) {
    DynresSetupInputs in;
    in.opengl = true;
    in.max_level = max_level;
    in.requested = true;
    in.min_lines = -1;
    in.internal_lines = 0;
    in.display_lines = display_lines;
    in.base_lines = 240;
    return in;
}

class DynresFeed : public ::testing::Test {
protected:
    void TearDown() override { dynres_setup_from(DynresSetupInputs{}); }
    // One frame `ticks` after the last; the first one is the baseline.
    int frame(DynresFrameInputs in = {}) {
        ticks_ += kTick;
        in.ticks = ticks_;
        in.frequency = kFreq;
        in.period_ms = 16.667;
        if (!in.window_w) in.window_w = 640, in.window_h = 480;
        return dynres_feed_with(in);
    }
    static DynresFrameInputs running() {
        DynresFrameInputs in;
        in.game_entered = true;
        return in;
    }
    double now() const { return static_cast<double>(ticks_) / kFreq; }
    u64 ticks_ = 1000000;
};

TEST_F(DynresFeed, TheSetUpDerivesTheLevelRangeFromTheLines) {
    struct Case {
        const char* name;
        DynresSetupInputs in;
        const char* line;
        bool active;
    };
    DynresSetupInputs forced = display_inputs(4, 2160);
    forced.force = 3;
    DynresSetupInputs fixed = display_inputs(1, 1440);
    DynresSetupInputs fixed_quiet = fixed;
    fixed_quiet.requested = false;
    DynresSetupInputs lines = display_inputs(8, 0);
    lines.min_lines = 720;
    const Case cases[] = {
        {"1440-line display, maximum 8", display_inputs(8, 1440),
         "kelvane: dynamic resolution on: 6x..8x (1440..1920 lines)\n", true},
        {"2160-line display, maximum 4", display_inputs(4, 2160),
         "kelvane: dynamic resolution inert (floor = ceiling): 4x..4x (960..960 lines)\n", false},
        {"forced with an empty range", forced,
         "kelvane: dynamic resolution inert (floor = ceiling): 4x..4x (960..960 lines)\n", true},
        {"720 lines at least", lines, "kelvane: dynamic resolution on: 3x..8x (720..1920 lines)\n", true},
        {"fixed scale", fixed,
         "kelvane: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution window, or "
         "dual raster)\n",
         false},
        {"fixed scale, not requested", fixed_quiet, "", false},
        {"software renderer", DynresSetupInputs{}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(setup_line(c.in), c.line);
        EXPECT_EQ(dynres_active(), c.active);
    }
    EXPECT_EQ(dynres_load_controller()->forced, 0);
    setup_line(forced);
    EXPECT_EQ(dynres_load_controller()->forced, 4);  // 3 is below the floor of 4
}

TEST_F(DynresFeed, HoldsForGameEntryStateLoadsAndResizes) {
    setup_line(display_inputs(8, 1440));
    frame();  // baseline, before the game entry
    frame();
    EXPECT_STREQ(dynres_hold_label(), "boot");
    frame(running());
    EXPECT_STREQ(dynres_hold_label(), "game entry");
    EXPECT_DOUBLE_EQ(dynres_hold_until(), now() + 5.0);

    for (int i = 0; i < 400; ++i) frame(running());  // past every hold
    dynres_feed_hold(2.0, "savestate load");
    frame(running());
    EXPECT_STREQ(dynres_hold_label(), "savestate load");
    EXPECT_DOUBLE_EQ(dynres_hold_until(), now() + 2.0);

    for (int i = 0; i < 200; ++i) frame(running());
    DynresFrameInputs resized = running();
    resized.window_w = 800, resized.window_h = 600;
    frame(resized);
    EXPECT_STREQ(dynres_hold_label(), "window resize");
    EXPECT_DOUBLE_EQ(dynres_hold_until(), now() + 1.0);
}

TEST_F(DynresFeed, InThreadedModeTheCostControllerIsHeldShorter) {
    setup_line(display_inputs(8, 1440));
    DynresFrameInputs threaded;
    threaded.threaded = true;
    frame(threaded);  // baseline
    DynresFrameInputs entered = threaded;
    entered.game_entered = true;
    frame(entered);
    EXPECT_STREQ(dynres_hold_label(), "game entry");
    EXPECT_DOUBLE_EQ(dynres_hold_until(), now() + 0.5);
    EXPECT_EQ(dynres_cost_controller()->descent_armed, 1);
    for (int i = 0; i < 120; ++i) frame(entered);
    // Leaving threaded mode: the load controller starts again, held 1 s.
    frame(running());
    EXPECT_STREQ(dynres_hold_label(), "render thread stopped");
    EXPECT_DOUBLE_EQ(dynres_hold_until(), now() + 1.0);
    // Rendered frames with their cost feed the cost controller.
    frame(entered);
    EXPECT_STREQ(dynres_hold_label(), "render thread started");
    DynresFrameInputs costed = entered;
    for (int i = 0; i < 120; ++i) {
        ++costed.timed_frames;
        costed.cost_ns += 8000000;  // half a frame
        frame(costed);
    }
    EXPECT_GT(dynres_cost_controller()->windows, 0u);
    EXPECT_NEAR(dynres_cost_controller()->last_load, 0.48, 0.01);
}

TEST_F(DynresFeed, FramesThatMeanNothingGiveNoSample) {
    struct Case {
        const char* name;
        DynresFrameInputs in;
        const char* label;
    };
    DynresFrameInputs fast = running(), movie = running(), blank = running(), compile = running();
    fast.fast = true;
    movie.movie = true;
    blank.no_display = true;
    compile.overlay_compile = true;
    const Case cases[] = {
        {"fast forward", fast, "fast-forward"},
        {"movie", movie, "FMV or no display"},
        {"no display", blank, "FMV or no display"},
        {"overlay compile", compile, "overlay compile"},
        {"boot", DynresFrameInputs{}, "boot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setup_line(display_inputs(8, 1440));
        frame(running());
        for (int i = 0; i < 120; ++i) frame(c.in);
        EXPECT_EQ(dynres_load_controller()->windows, 0u);
        EXPECT_EQ(dynres_load_controller()->frames, 0);
        EXPECT_STREQ(dynres_hold_label(), c.label);
    }
}

TEST_F(DynresFeed, TheTraceHasItsHeaderDecisionRowsAndStepRows) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kelvane_dynres_trace_" + std::to_string(::getpid()) + ".csv");
    DynresSetupInputs in = display_inputs(8, 1440);
    in.trace_path = path.c_str();
    setup_line(in);
    frame(running());  // baseline, in the game already
    int level = 8;
    for (int i = 0; i < 60 && level == 8; ++i) level = frame(running());  // every frame fully busy
    EXPECT_EQ(level, 6);
    dynres_feed_note_step(4, 2, 0.003);
    frame(running());
    dynres_setup_from(DynresSetupInputs{});  // closes the trace

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    const std::string csv = text.str();
    std::filesystem::remove(path);
    EXPECT_EQ(csv.rfind("t_s,level,load,late,vblank_hz,decision\n", 0), 0u) << csv;
    EXPECT_NE(csv.find(",6,1.000,0,60.00,busy for two windows\n"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",2,,,,step 4->2 3.00 ms interval 16.67 ms\n"), std::string::npos) << csv;
}

// Threaded mode: generated frames add their cost to the render cost the
// cost controller judges, and a step down or an over-budget window holds
// frame generation off.
TEST_F(DynresFeed, GeneratedFramesCostAndStepsHoldFrameGeneration) {
    struct Case {
        const char* name;
        u64 real_ns, gen_ns;  // a real frame's cost, a generated frame's cost (0: none made)
        int steps_to;         // the level reached within 3 s (8 when none)
    };
    // Half a frame of real cost passes; with a generated frame of 10 ms per
    // real frame the render thread is over its interval.
    const Case cases[] = {
        {"real frames alone within budget", 8000000, 0, 8},
        {"generated frames push it over", 8000000, 10000000, 6},
        {"real frames alone over budget", 20000000, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        frame_gen_settings_reset_for_tests();
        frame_generation_method(0);
        frame_generation(1);
        setup_line(display_inputs(8, 1440));  // levels 6..8, at 8
        DynresFrameInputs in;
        in.threaded = true;
        in.game_entered = true;
        frame(in);  // baseline, in the game already
        int level = 8;
        const char* first_hold = nullptr;
        for (int i = 0; i < 180; ++i) {
            ++in.timed_frames;
            in.cost_ns += c.real_ns;
            if (c.gen_ns) {
                // One generated frame a frame, its generation timed every
                // other frame: the untimed ones cost what the last timed one did.
                ++in.gen_frames;
                if (i % 2) in.gen_samples += 1, in.gen_ns += c.gen_ns;
            }
            const u64 before = render_clock_ns();
            const int now_level = frame(in);
            const u64 until = frame_gen_settings().hold_until_ns.load();
            if (now_level < level && !first_hold) {
                // The step down holds generation for 0.25 s.
                first_hold = frame_gen_settings().pending_hold_reason.load();
                EXPECT_STREQ(first_hold, "dynres stepped down");
                EXPECT_GE(until, before + 250000000u);
                EXPECT_LE(until, render_clock_ns() + 250000000u);
            }
            level = now_level;
        }
        EXPECT_EQ(level, c.steps_to);
        if (c.steps_to == 8) {
            EXPECT_EQ(frame_gen_settings().hold_until_ns.load(), 0u);
            EXPECT_EQ(frame_gen_settings().pending_hold_reason.load(), nullptr);
        } else {
            // At the floor and still over: held for being over budget.
            EXPECT_EQ(dynres_cost_controller()->over, 1);
            frame_gen_settings().pending_hold_reason.store(nullptr);
            ++in.timed_frames;
            in.cost_ns += c.real_ns;
            frame(in);
            EXPECT_STREQ(frame_gen_settings().pending_hold_reason.load(), "dynres over budget");
        }
    }
    frame_gen_settings_reset_for_tests();
}

}  // namespace
}  // namespace dynres_test
