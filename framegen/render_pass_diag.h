// Render passes, the VR bridge and stereo capture as the diagnostics read
// and arm them. The VR bridge of this system has no VR runtime behind it:
// its status stays neutral and enabling it is refused.
#pragma once

#include "framegen/pass_plan.h"
#include "kelvane/types.h"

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
};
void render_pass_stats_copy(RenderPassStats* out);
u64 pass_journaled();
// Textures held for pass images and their bytes.
void pass_image_textures(u64* textures, u64* bytes);
u32 render_pass_status_pass();
u32 render_pass_status_local_view();
u32 render_pass_status_stereo();
u64 pass_backups_reused();
// Arms image dumps of the next `count` passes under `path` (0 or less
// disarms); makes the backend refuse every pass while set.
void pass_dump_arm(const char* path, int count);
int pass_dump_armed();
void pass_force_refuse(int on);

// The VR bridge.
struct VrStatus {
    s32 compiled, enabled, initialized, running, state, tracking, frame_open, result;
    const char* stage;  // null: "off"
    const char* runtime;
    const char* last_failure;
    s32 last_failure_result;
    u32 view_flags;
    u64 waits, submitted, empty, failures;
    s64 predicted_time;
    double ipd_m, units_per_meter;
    s32 gl_version, min_gl_version, max_gl_version;
    s64 swapchain_format;
    s32 submitted_layer, quad_submitted, submitted_source, native_submitted;
    u64 submitted_native_frame;
    double quad_distance_m, quad_width_m, quad_height_m;
    u64 losses;
    u64 submitted_pair_id, submitted_guest_cycle;
    s64 submitted_predicted_time;
    struct Eye {
        double position_m[3], orientation_xyzw[4], fov_lrud[4];
        s32 rotation_q12[9], translation[3], projection_q16[4];
    } eyes[2];
};
void vr_get_status(VrStatus* out);
// 1 when the request was taken; enabling is refused without a runtime.
int openxr_enable(int on);
void openxr_recenter();
struct VrInputState {
    u64 sequence;
    s32 synthetic, focused;
    s32 active[2];
    double stick[2][2], trigger[2], squeeze[2];
    s32 trigger_active[2], squeeze_active[2];
    u32 buttons[2], buttons_active[2];
};
void vr_get_input(VrInputState* out);
struct VrPose {
    s32 active;
    u32 flags;
    double position_m[3], orientation_xyzw[4];
};
struct VrHandsState {
    u32 size;  // set by the caller: sizeof(VrHandsState)
    u32 sequence;
    s32 synthetic, focused, origin_valid;
    s64 predicted_time;
    s32 age_ms;  // -1: never updated
    double origin_position_m[3], origin_orientation_xyzw[4];
    VrPose pose[4];
};
// 1 with the snapshot; 0 when the caller's size does not match.
int vr_get_hands(VrHandsState* out);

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
