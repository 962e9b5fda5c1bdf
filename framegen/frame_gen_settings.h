// Frame generation's switches and rates: set by the frame hook on the
// emulation thread, read by the render thread.
#pragma once

#include "kelvane/types.h"

#include <atomic>

struct FrameGenSettings {
    // Written only inside the renderer's sync point, with the render thread parked.
    s32 enabled = 0;
    s32 forced = 0;            // PSX_FRAME_GEN_FORCE begins with '1'
    s32 method_reproject = 0;  // 1 "reprojection", 0 "redraw"
    std::atomic<double> host_hz{0.0};
    std::atomic<double> guest_hz{59.94};
    std::atomic<s32> flip_vblanks{1};  // 1..4, written at each flip
    std::atomic<const char*> pending_hold_reason{nullptr};
    std::atomic<u64> hold_until_ns{0};  // renderer clock
};

FrameGenSettings& frame_gen_settings();
// Settings back to their defaults and the statistics with them (tests).
void frame_gen_settings_reset_for_tests();

// 1 = "reprojection", 0 = "redraw".
void frame_generation_method(int method);
void frame_generation(int on);
int frame_generation_method_get();
// Answers the previous host rate; a guest rate of 1 or less is ignored.
double frame_gen_set_rates(double host_hz, double guest_hz);
// Pauses generation: reason 0 the dynamic-resolution controller stepped
// down, 1 it is over budget.
void frame_gen_hold_for_dynres(int reason, double seconds);
// Share of the guest frame period (0.35..1) left to the real frame while
// in-betweens are generated.
double frame_gen_budget_share();
// Host refreshes one guest frame of `period_s` spans: the smallest k in
// 1..63 with k / (period_s x host_hz) >= 0.985, else 64; 0 when either is
// not positive.
int frame_gen_rate_multiple(double period_s, double host_hz);
// Frees the reprojection's GL objects when a context exists.
void frame_gen_release_reprojection();
