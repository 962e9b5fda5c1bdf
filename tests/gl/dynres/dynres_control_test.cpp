// The dynamic-resolution controllers as scenarios: a stream of frame samples
// at 1/64 s (exact in binary, so window ends fall on exact times) and what
// each controller decides window by window.
#include "gl/dynres/dynres_control.h"

#include <gtest/gtest.h>

#include <cstring>

namespace dynres_control_test {
namespace {

constexpr double kFrame = 1.0 / 64.0;  // the load window (0.5 s) is 32 frames

struct LoadRig {
    DynresLoadController c;
    int frame = 0;  // samples fed; now = frame x kFrame
    LoadRig(int maximum, int start) { dynres_load_init(&c, nullptr, 1, maximum, start); }
    double now() const { return frame * kFrame; }
    // One window at `load`, with `late` late frames first; answers the level.
    int window(double load, int late = 0) {
        int level = c.current;
        for (int i = 0; i < 32; ++i) {
            ++frame;
            const DynresLoadSample s{kFrame, i < late ? kFrame * 1.5 : kFrame, kFrame * load, 0};
            level = dynres_load_sample(&c, now(), &s);
        }
        return level;
    }
};

struct CostRig {
    DynresCostController c;
    int frame = 0;
    CostRig(int floor, int maximum, int start) { dynres_cost_init(&c, nullptr, floor, maximum, start); }
    double now() const { return frame * kFrame; }
    // One 0.25 s window (16 frames) whose first `costed` frames carry a cost
    // of `load` frame times.
    int window(double load, int costed = 16) {
        int level = c.current;
        for (int i = 0; i < 16; ++i) {
            ++frame;
            const DynresCostSample s{kFrame, kFrame, i < costed ? 1 : 0, kFrame * load, 0, 0, 0};
            level = dynres_cost_sample(&c, now(), &s);
        }
        return level;
    }
};

TEST(DynresControllers, InitialisationClampsFloorMaximumAndStart) {
    DynresLoadController load;
    DynresCostController cost;
    EXPECT_STREQ(dynres_load_init(&load, nullptr, 0, 40, 0), "start");
    EXPECT_STREQ(dynres_cost_init(&cost, nullptr, 0, 40, 0), "start");
    for (auto [minimum, maximum, current] : {std::tuple{load.minimum, load.maximum, load.current},
                                             std::tuple{cost.minimum, cost.maximum, cost.current}}) {
        EXPECT_EQ(minimum, 1);
        EXPECT_EQ(maximum, 32);
        EXPECT_EQ(current, 1);
    }
    EXPECT_EQ(load.switch_cost, 0.004);
    EXPECT_EQ(cost.descent_armed, 1);
}

TEST(DynresControllers, PredictionScalesTheResolutionBoundShareByArea) {
    DynresLoadController c;
    dynres_load_init(&c, nullptr, 1, 8, 2);  // share 0.6
    EXPECT_NEAR(dynres_load_predict(&c, 0.5, 2, 3), 0.5 * (0.6 * 9 / 4 + 0.4), 1e-12);  // 0.875
    EXPECT_NEAR(dynres_load_predict(&c, 0.5, 2, 1), 0.275, 1e-12);
    EXPECT_EQ(dynres_load_predict(&c, 0.5, 0, 3), 0.5);  // a level that is not positive: unchanged
}

TEST(DynresControllers, AGapDropsTheWindowAndHoldsSamplesOffForASecond) {
    LoadRig r(4, 4);
    for (int i = 0; i < 10; ++i) {
        ++r.frame;
        const DynresLoadSample s{kFrame, kFrame, kFrame * 0.5, 0};
        dynres_load_sample(&r.c, r.now(), &s);
    }
    ASSERT_EQ(r.c.frames, 10);
    ++r.frame;
    const DynresLoadSample gap{kFrame, 5 * kFrame, 0, 0};
    dynres_load_sample(&r.c, r.now(), &gap);
    EXPECT_EQ(r.c.frames, 0);
    EXPECT_EQ(r.c.resets, 1u);
    EXPECT_STREQ(r.c.reason, "gap");
    EXPECT_DOUBLE_EQ(r.c.hold_until, r.now() + 1.0);
    const DynresLoadSample normal{kFrame, kFrame, kFrame * 0.5, 0};
    dynres_load_sample(&r.c, r.now() + 0.99, &normal);
    EXPECT_EQ(r.c.frames, 0);  // still held
    dynres_load_sample(&r.c, r.now() + 1.0, &normal);
    EXPECT_EQ(r.c.frames, 1);
}

TEST(DynresControllers, TwoBusyWindowsStepDownAndTheStepIsCheckedTwoWindowsLater) {
    LoadRig r(4, 4);
    EXPECT_EQ(r.window(0.95), 4);  // one busy window is not enough
    EXPECT_EQ(r.window(0.95), 3);
    EXPECT_STREQ(r.c.reason, "busy for two windows");
    EXPECT_EQ(r.c.step.from, 4);
    EXPECT_NEAR(r.c.step.predicted, 0.95 * (0.6 * 9 / 16 + 0.4), 1e-9);
    // The window after the step decides nothing, even busy.
    EXPECT_EQ(r.window(0.95), 3);
    EXPECT_EQ(r.c.pending, 1);
    EXPECT_EQ(r.c.downs, 1u);
    // The next one checks it: the load fell as predicted, so the share is
    // updated and the step stands.
    EXPECT_EQ(r.window(0.70), 3);
    EXPECT_EQ(r.c.pending, 0);
    EXPECT_EQ(r.c.undo_level, 0);
    EXPECT_NE(r.c.share, 0.6);
}

TEST(DynresControllers, AUselessDownStepBlocksDownStepsAndIsUndone) {
    LoadRig r(4, 4);
    r.window(0.95);
    ASSERT_EQ(r.window(0.95), 3);
    r.window(0.93);  // first window after the step
    EXPECT_EQ(r.window(0.93), 3);
    const double checked = r.now();
    EXPECT_STREQ(r.c.reason, "down step did not lower the load (not resolution-bound)");
    EXPECT_DOUBLE_EQ(dynres_load_block_remaining(&r.c, 4, checked), 0.0);
    EXPECT_DOUBLE_EQ(r.c.down_blocked_until - checked, 30.0);
    EXPECT_EQ(r.window(0.93), 3);  // 0.5 s later: the undo is not due yet
    EXPECT_EQ(r.window(0.93), 4);  // 1 s later
    EXPECT_STREQ(r.c.reason, "undo");
    EXPECT_EQ(r.c.undos, 1u);
    // Busy again at 4, but down steps stay blocked.
    r.window(0.95);
    EXPECT_EQ(r.window(0.95), 4);
    EXPECT_DOUBLE_EQ(r.c.next_down_block, 60.0);
}

TEST(DynresControllers, CostControllerDecisions) {
    struct Case {
        const char* name;
        int floor, maximum, start;
        double load;
        int costed, windows;
        int level;
        const char* reason;
        u64 discarded;
    };
    const Case cases[] = {
        {"over budget at the floor", 1, 4, 1, 0.95, 16, 1, 1, "over budget at the floor", 0},
        {"over budget for two windows", 1, 4, 4, 0.90, 16, 2, 3, "render cost over budget", 0},
        {"over the interval at once", 1, 4, 4, 1.20, 16, 1, 3, "render cost over the interval", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CostRig r(k.floor, k.maximum, k.start);
        int level = 0;
        for (int w = 0; w < k.windows; ++w) level = r.window(k.load, k.costed);
        EXPECT_EQ(level, k.level);
        EXPECT_STREQ(r.c.reason, k.reason);
        EXPECT_EQ(r.c.discarded, k.discarded);
    }
}

TEST(DynresControllers, ACostWindowWithFortyPercentCostedIsDiscarded) {
    // 10 frames of 1/40 s make the 0.25 s window; 4 carry a cost.
    DynresCostController c;
    dynres_cost_init(&c, nullptr, 1, 4, 4);
    for (int i = 1; i <= 10; ++i) {
        const DynresCostSample s{1.0 / 40, 1.0 / 40, i <= 4 ? 1 : 0, 0.95 / 40, 0, 0, 0};
        dynres_cost_sample(&c, i / 40.0, &s);
    }
    EXPECT_EQ(c.windows, 1u);
    EXPECT_EQ(c.discarded, 1u);
    EXPECT_EQ(c.over_run, 0);
    EXPECT_EQ(c.current, 4);
}

TEST(DynresControllers, FitLevelAndForce) {
    DynresCostController c;
    dynres_cost_init(&c, nullptr, 1, 8, 4);
    EXPECT_EQ(dynres_cost_fit_level(&c, 1.2, 4), 3);  // 9/16 x 1.2 = 0.675 <= 0.78
    EXPECT_EQ(dynres_cost_fit_level(&c, 4.0, 4), 1);  // nothing above the floor fits
    EXPECT_EQ(dynres_cost_force(&c, 50), 8);
    EXPECT_STREQ(c.reason, "forced");
    const DynresCostSample s{kFrame, kFrame, 1, kFrame * 3, 0, 0, 0};
    for (int i = 0; i < 40; ++i) EXPECT_EQ(dynres_cost_sample(&c, i * kFrame, &s), 8);  // forced: no decisions
    EXPECT_EQ(dynres_cost_force(&c, 0), 8);
    EXPECT_EQ(c.forced, 0);
    EXPECT_STREQ(c.reason, "force released");

    DynresLoadController l;
    dynres_load_init(&l, nullptr, 2, 8, 8);
    EXPECT_EQ(dynres_load_force(&l, 1), 2);  // never below the floor
    EXPECT_EQ(dynres_load_force(&l, 0), 2);
    EXPECT_EQ(l.forced, 0);
}

TEST(DynresControllers, SustainedHeadroomStepsUpWhenAFrameHasRoomForTheSwitch) {
    LoadRig r(4, 2);
    // 0.3 at 2 predicts 0.3 x (0.6 x 9/4 + 0.4) = 0.525 at 3: headroom.
    for (int w = 0; w < 6; ++w) EXPECT_EQ(r.window(0.3), 2);
    EXPECT_EQ(r.c.armed, 1);
    ++r.frame;
    const DynresLoadSample s{kFrame, kFrame, kFrame * 0.3, 0};
    EXPECT_EQ(dynres_load_sample(&r.c, r.now(), &s), 3);
    EXPECT_STREQ(r.c.reason, "headroom");
    EXPECT_DOUBLE_EQ(dynres_ema_update(&r.c, 0.014), 0.004);
    EXPECT_DOUBLE_EQ(r.c.switch_cost, 0.004 + 0.3 * 0.010);
}

}  // namespace
}  // namespace dynres_control_test
