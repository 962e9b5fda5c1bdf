// State that frame generation's present path, tick, redraw and in-between
// drawing share on the render thread.
#pragma once

#include "framegen/frame_gen_camera.h"
#include "framegen/frame_gen_inbetween.h"
#include "framegen/frame_gen_pacing.h"
#include "framegen/frame_gen_types.h"
#include "gl/gl_api.h"
#include "kelvane/types.h"

struct FrameGenRuntime {
    // Flip tracking.
    s32 last_x = 0, last_y = 0;
    s32 blanks = 0;
    u8 skipped_last = 0;
    u64 producer_wait_at_flip_ns = 0;

    // The brakes; each set up on first use (the breaker again when the method changes).
    FrameGenBreaker breaker;
    s32 breaker_method = -1;  // the method the breaker was set up for, -1 none
    FrameGenCeiling ceiling;
    u8 ceiling_ready = 0;
    FrameGenCostWindow window;
    u8 window_ready = 0;
    FrameGenLateCheck late;

    // The present set aside at a plan: command id, payload bytes, sequence.
    s16 present_op = 0;
    u32 present_bytes = 0;
    u32 present_seq = 0;

    // The camera estimate of the active plan and its working arrays.
    FrameGenCamera camera{};
    FrameGenVertexState* states = nullptr;
    u64 states_capacity = 0;
    float* pos_x = nullptr;
    float* pos_y = nullptr;
    u64 pos_capacity = 0;
    FrameGenEdgeGaps gaps{};

    // Generated-frame GPU timing: -1 not yet settled, 0 off, 1 on.
    s32 timing = -1;
    GLuint queries[4] = {};
    u32 query_read = 0, query_write = 0;
    double query_cpu_s[4] = {};

    // Generated-frame surfaces.
    GLuint surface_fb = 0, surface_tex = 0, surface_depth = 0;
    s32 surface_scale = 0;
    GLuint wide_fb = 0, wide_tex = 0, wide_depth = 0;
    s32 wide_scale = 0, wide_width = 0;

    // Set while an in-between is drawn, and after a successful reprojection.
    u8 drawing_generated = 0;
    u8 reprojected = 0;
};

FrameGenRuntime& frame_gen_runtime();

// The time the rules see: the renderer clock (a test may put its own).
u64 frame_gen_now_ns();
// The breaker for the current method, set up when needed.
FrameGenBreaker& frame_gen_breaker();
FrameGenCeiling& frame_gen_ceiling();
FrameGenCostWindow& frame_gen_cost_window();
// Grows the vertex-state and position arrays to `projections` entries
// (three each); 0 when they cannot grow (the old storage stays).
int frame_gen_grow_states(u32 projections);
int frame_gen_grow_positions(u32 projections);

// Frees the working arrays (tests).
void frame_gen_runtime_reset_for_tests();
