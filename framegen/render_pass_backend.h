// What the render-pass engine and its runners ask of the renderer side: the
// GL backend's half of a pass (availability, begin and end, the VRAM write
// journal's refusals and the restore check), the planning of plain passes and
// the stereo capture. One table of functions; any slot may be empty (an empty
// availability slot answers "not set up", so no pass runs). Tests install a
// table of their own.
#pragma once

#include "kelvane/types.h"

struct PassBeginDiag;

struct RenderPassBackend {
    // 0 ready, 1 not set up, 2 refused, 6 not yet.
    u32 (*pass_unavailable)();
    u32 (*local_view_unavailable)();
    u32 (*stereo_unavailable)();
    // Opening and closing a pass (non-zero on success).
    int (*pass_begin)(s32 x, s32 y, s32 w, s32 h, int open_generation, int frames, int reuse);
    void (*pass_end)(u32 alpha_q16, int ok);
    int (*local_view_begin)(s32 x, s32 y, s32 w, s32 h);
    int (*local_view_end)(int ok);
    int (*stereo_begin)(s32 x, s32 y, s32 w, s32 h, int reuse);
    int (*stereo_end)(int eye, int ok);
    // The record of the last begin (its reason is null when none was given).
    void (*begin_diag)(PassBeginDiag* out);
    // VRAM writes the journal refused outside the pass rectangle, summed.
    u64 (*pass_leaks)();
    // 1 when VRAM came back as it was before the pass.
    int (*pass_verify_vram)();
    int (*set_flip_shown)(int on);
    // Planning of plain passes: phases written to out, candidates seen.
    u32 (*plan)(u32 frames, u32 frame_offset, u32* out_alphas, u32 capacity, u32* candidates);
    void (*note_cost)(double ticks);
    void (*service_presents)();
    // Stereo capture: state reset, staged pair reset, publishing a pair,
    // presentation mode.
    void (*stereo_reset)();
    void (*stereo_stage_reset)();
    int (*stereo_publish)(u64 pair_id, u64 guest_cycle, const s32 eye_view[2][3]);
    int (*stereo_set_presentation)(int mode);
};

// The table in use.
const RenderPassBackend& render_pass_backend();
// Installs a table; null puts back the renderer's own.
void render_pass_set_backend(const RenderPassBackend* backend);
