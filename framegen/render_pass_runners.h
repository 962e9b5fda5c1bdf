// Runners on top of the render-pass engine (the multi-view runner of plain
// passes, the local-view runner, the stereo-pair runner), the services a pass
// callback uses while it runs, and two small setters.
#pragma once

#include "framegen/render_pass_engine.h"

// A request for the plain passes of a frame (20 bytes).
struct RenderPassMultiviewRequest {
    u32 struct_size;   // at least 20
    u32 frames;        // 1..8
    u32 frame_offset;  // 0..8
    u16 x, y, w, h;
};
static_assert(sizeof(RenderPassMultiviewRequest) == 20, "RenderPassMultiviewRequest is 20 bytes");

// The stereo runner's callback gets the eye index (0 left, 1 right).
using RenderPassEyeCallback = int (*)(CpuContext* ctx, void* user, u32 eye);

// Reads a feature option of the active mod plan as the interpolation rate
// ("display" or digits) and sets interpolation to guest flips and pass
// blending; the last setter's result, 0 on any failure.
int render_pass_multiview_set(const char* package_id, const char* feature_id, const char* key, int flip_shown);
// Plans the plain passes of a frame and runs one per phase; the number that
// succeeded.
int render_pass_multiview_run(CpuContext* ctx, const RenderPassMultiviewRequest* request, RenderPassCallback callback,
                              void* user);
// One local view; 1 on success.
int render_pass_run(CpuContext* ctx, const RenderPassRequest* request, RenderPassCallback callback, void* user);
// One plain pass.
int render_pass_run_plain(CpuContext* ctx, const RenderPassRequest* request, RenderPassCallback callback, void* user);
// Both eyes of a stereo pair; alpha_q16 is the number of guest frames (1..8)
// the pair may take. 1 when the pair was published.
int render_pass_run_stereo(CpuContext* ctx, const RenderPassRequest* request, RenderPassEyeCallback callback,
                           void* user);
// The phases (16.16) of the plain passes that fit the coming frames; the
// number written.
u32 render_pass_plan(u32 frames, u32 frame_offset, u32* out_alphas, u32 capacity);

// Services for the pass callback: each does nothing and answers 0 unless a
// pass's guest-cycle budget is armed.
int render_pass_set_view_offset(s32 x, s32 y, s32 flags);
// A 76-byte eye transform (the layout of the GTE view state) installed as the
// GTE view state after its checks; 0 when a check fails.
int render_pass_set_eye_transform(const void* transform);
// Runs guest code from start_pc until it returns to stop_pc, at most
// 1,000,000 instructions; 1 on success.
int render_pass_run_span(CpuContext* ctx, u32 start_pc, u32 stop_pc);
constexpr u64 RENDER_PASS_SPAN_INSTRUCTIONS = 1000000;

// Setters: the flip-shown flag (0 or 1) and the stereo presentation mode
// (0 or 1).
int render_pass_set_flip_shown(u32 v);
int render_pass_set_stereo_presentation(u32 mode);
