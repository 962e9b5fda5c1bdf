// Render passes, the VR bridge and stereo capture as the diagnostics read
// and arm them.
#pragma once

#include "framegen/pass_plan.h"
#include "gl/pass/render_pass_gl.h"
#include "kelvane/types.h"

// The record of one pass attempt; the statistics keep the last failed one.
struct RenderPassResult {
    const char* reason;  // null on success
    u64 attempt, plan, guest_cycle;
    u32 status, alpha_q16, struct_size;
    u16 x, y, w, h;
    PassBeginDiag gl;  // the backend's record when it refused the begin or the checkpoint failed
};

struct RenderPassStats {
    u64 plans, planned, wanted, refused, passes, aborted, discarded, watchdog, vram_leaks, nesting_repairs;
    u64 device_reads;
    u32 last_device_read, last_device_read_width;
    u64 verify_checks, verify_mismatch;
    u64 dropped_spu, dropped_cd, dropped_timer, dropped_dma, dropped_gpu, dropped_other;
    double last_pass_ms, avg_pass_ms, avg_begin_ms, avg_guest_ms, avg_end_ms, avg_restore_ms;
    u64 guest_cycles_last;
    s32 disabled;
    u64 pass_attempts, argument_refused, status_refused, begin_refused, checkpoint_refused, spans, span_failures,
        local_views, local_attempts;
    const char* failure_reason;  // null: no failure recorded
    const char* abort_detail;    // null: none
    RenderPassResult last_failure;
    s32 watchdog_fired;
};
void render_pass_stats_copy(RenderPassStats* out);
u32 render_pass_status_pass();
u32 render_pass_status_local_view();
u32 render_pass_status_stereo();
// The GL side's getters, dump arming and refuse switch (pass_journaled,
// pass_image_textures, pass_backups_reused, pass_dump_arm, pass_force_refuse)
// come with gl/pass/render_pass_gl.h.

// The VR bridge.
#include "framegen/vr_bridge.h"

// Stereo capture.
struct StereoCaptureRecord {
    u64 pair_id, guest_cycle;
    s32 width, height;
    double view_offset[2][3];
};
int stereo_capture_records(StereoCaptureRecord* out, int capacity);
struct StereoStats {
    u64 attempts, pairs, refused, failed, shed;
    u32 status;
    u64 last_pair_id, last_guest_cycle, eye_cycles[2], eye_hashes[2];
    double eye_view[2][3];
    s32 last_eye;
    const char* last_failure;
    u64 last_failed_attempt;
    s32 last_failed_eye;
    const char* last_failed_reason;
    u64 retained_pair_id;
    double last_pair_ms, avg_pair_ms;
};
void stereo_stats_copy(StereoStats* out);
struct StereoPublished {
    s32 valid;
    u64 pair_id, guest_cycle;
    s32 width, height;
    u32 staged_mask;
    s32 mode;
    u64 presents;
};
void stereo_diag(StereoPublished* out);
// Arms dumps of the next `count` stereo pairs under `path` and clears the
// published captures.
void stereo_dump_arm(const char* path, int count);

// Back to the start state (tests).
void render_pass_diag_reset();
