// Threaded mode of the OpenGL backend: a render thread owns the GL context
// and runs the ring's records; the emulation thread queues backend calls or
// borrows the context at a named sync point. Start and the per-frame end are
// declared with the frame hook's services (gl/gl_frame.h).
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct RenderCommandHeader;

// Leaves threaded mode; the calling thread ends up owning the GL context.
void render_thread_stop();
int render_threaded_mode();
// 1 when the calling backend operation must become a ring record, 0 when
// it acts directly (not threaded, on the render thread, context borrowed,
// or a 24-bit display, which borrows the context as "depth24").
int render_should_queue();
// Drains the ring and borrows the context under `label` (nothing when not
// threaded, on the render thread or already borrowed). The context returns
// to the render thread at the next eligible frame end.
void render_sync_point(const char* label);

// The ring's callbacks.
void render_execute_command(void* ctx, const RenderCommandHeader* header, const void* payload);
void render_make_current(void* ctx, int acquire);

// The primitive's wide flags the render thread takes from each record's tag
// (0 on the emulation thread's direct path).
struct GlPrimWide {
    s32 prim_wide;
    s32 prim_wide_alt;
    s32 prim_wide_class;
};
extern GlPrimWide gl_prim_wide;
// The render thread's answers to the GPU core's wide-state queries, as the
// last RENDER_CMD_SET_WIDE_STATE carried them.
struct GlWideState {
    s32 flat_backdrop;
    s32 wide_span;
    s32 hud_tags_active;
};
GlWideState render_wide_state();
// Sets the three answers as RENDER_CMD_SET_WIDE_STATE does: the redraw of a
// recorded frame replays its own and puts the live ones back afterwards.
void render_set_wide_state(const GlWideState& state);
// While the render thread runs a RENDER_CMD_DYNRES_STEP: 1, with the step's
// context (display disabled, display x, y, width, height).
int render_dynres_step_in_progress();
const s32* render_dynres_step_context();

// Frame cost measurement for the cost-based resolution controller: on/off,
// answers the previous setting.
int render_set_gpu_timing(int on);
struct GlTimingStats {
    u64 frames, cost_ns, cpu_ns, gpu_ns, gpu_frames, dropped;
};
void render_timing_stats(GlTimingStats* out);
// The staged-upload counters of the VRAM mirror, kept only with
// PSX_RUNTIME_PERF_DIAG: uploads, rectangles, pixels, and the performance-
// counter ticks spent converting, uploading textures and drawing into the
// target. Copied as one record (nothing when out is null).
struct GlUploadPerfStats {
    u64 uploads, rects, pixels, convert_ticks, tex_ticks, draw_ticks;
};
void gl_upload_perf_stats(GlUploadPerfStats* out);
// Smoothed render-thread CPU and GPU time per real frame in seconds.
double render_frame_cpu_seconds();
double render_frame_gpu_seconds();

// Present commands queued and those the render thread skipped as stale.
u64 render_presents_queued();
u64 render_presents_stale();
void render_count_present_queued();
// A present skipped as stale (frame generation's present path).
void render_count_present_stale();
u64 render_wide_triangle_recovery_count();

// The guest-late flag the frame end raised, taken (cleared) by the render
// thread's frame recording.
int render_guest_late_take();

// Time the render thread spent handing frames to the present thread (ns),
// subtracted from frame cost.
void render_add_present_wait(u64 ns);

// Test seam: threaded mode without GL, over a ring the test started with its
// own callbacks; the emulation side's VRAM and the shadow are the test's.
void render_thread_attach_for_tests(u16* vram_main, u16* vram_shadow);
void render_thread_detach_for_tests();
