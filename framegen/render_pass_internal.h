// State the render-pass engine shares with its checkpoint and its runners.
#pragma once

#include "core/cpu/budget.h"
#include "framegen/render_pass_diag.h"
#include "framegen/render_pass_engine.h"

#include <setjmp.h>

constexpr u32 RENDER_PASS_TEXT_SIZE = 192;

struct RenderPassEngineState {
    bool disabled = false;
    bool watchdog_fired = false;
    bool override_on = false;
    bool plan_valid = false;
    bool device_read = false;
    bool reuse = false;  // the last pass left the machine exactly as checkpointed
    RenderPassResult current{};
    u64 plan_seq = 0;
    CpuContext* message_ctx = nullptr;  // set while the callback runs
    bool escape_armed = false;
    jmp_buf escape{};
    bool local_view_running = false;
    bool busy = false;
    double ms_per_tick = 0;
    // Where the last pass ended.
    u64 end_plan_seq = 0, end_cycle = 0, end_stores = 0;
    bool end_valid = false;
    const char* checkpoint_reason = nullptr;
    ClockBudget budget{};
    char nesting[RENDER_PASS_TEXT_SIZE] = {};
    char abort_detail[RENDER_PASS_TEXT_SIZE] = {};
    u32 planned_frames = 0;
    int multiview_unavailable = -1;  // -1: not seen yet
    RenderPassStats stats{};
    // The stereo runner's record, pair-busy flag and pairs shed in a row.
    StereoStats stereo{};
    bool pair_busy = false;
    u32 shed_run = 0;
};

RenderPassEngineState& render_pass_state();

// The guest cycle count and store counter as the engine compares them.
u64 render_pass_guest_cycles();
u64 render_pass_guest_stores();
// The native-module layer's pending cycle hook, called when set.
void render_pass_run_pending_cycle_hook();
// Performance-counter time and the cached milliseconds per tick.
u64 render_pass_ticks();
double render_pass_ms_per_tick();
// The 0.1/0.9 moving average used by every timing figure.
inline double render_pass_ema(double average, double sample) {
    return average > 0 ? 0.1 * sample + 0.9 * average : sample;
}
// Copies the current attempt into last_failure with a reason and status.
void render_pass_fail(const char* reason, u32 status);
// The stereo record back to idle (the reset and tests).
void render_pass_stereo_clear();
