// The bridge to a VR runtime: the present path's quad layer, stereo pairs as
// the two eyes, head and eye poses turned into GTE view transforms, and
// controller and hand state. This build links no VR runtime: the backend
// refuses to enable ("not_compiled"), its frame calls answer 0 and its input
// and hand records stay neutral but well formed. The GL-side wrappers
// (openxr_*), the records, the pose conversions and the desktop mirror are
// complete, so a runtime can be put behind the backend operations.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

// The backend's state; all zero until the backend sets it.
struct VrStatus {
    u32 compiled, enabled, initialized, running, state, tracking, frame_open;
    s32 result;
    s32 last_failure_result;
    char last_failure[256];
    u64 view_flags;
    const char* stage;  // null reads as "off"
    u64 waits, submitted, empty, failures, predicted_time;
    float ipd_m;
    double units_per_meter;
    u64 gl_version, min_gl_version, max_gl_version;
    s64 swapchain_format;  // a GL internal format
    char runtime[392];
    u32 submitted_layer;
    u64 quad_submitted;
    double quad_distance_m, quad_width_m, quad_height_m;
    u32 submitted_source;
    u64 native_submitted, submitted_native_frame, losses;
    // The last submitted pair and the views located for it (diagnostics).
    u64 submitted_pair_id, submitted_guest_cycle;
    s64 submitted_predicted_time;
    struct Eye {
        double position_m[3], orientation_xyzw[4], fov_lrud[4];
        s32 rotation_q12[9], translation[3], projection_q16[4];
    } eyes[2];
};

// Controllers, left then right.
struct VrInputState {
    u32 struct_size;  // 96
    u32 focused;
    u32 active[2];
    u32 synthetic;
    float stick[2][2];  // x, y per hand
    u64 sequence;
    float trigger[2], squeeze[2];
    u32 trigger_active[2], squeeze_active[2];
    u32 buttons[2], buttons_active[2];
};
static_assert(sizeof(VrInputState) == 96, "VrInputState is 96 bytes");
static_assert(offsetof(VrInputState, sequence) == 40, "VrInputState sequence");

struct VrPose {
    u32 active, flags;
    float position_m[3], orientation_xyzw[4];
};
static_assert(sizeof(VrPose) == 36, "VrPose is 36 bytes");

struct VrHandsState {
    u32 struct_size;  // 240
    u32 focused, synthetic, origin_valid;
    u64 sequence, predicted_time;
    u32 age_ms;  // VR_AGE_UNKNOWN when unknown
    double origin_position_m[3], origin_orientation_xyzw[4];
    VrPose pose[4];
};
static_assert(sizeof(VrHandsState) == 240, "VrHandsState is 240 bytes");
static_assert(offsetof(VrHandsState, origin_position_m) == 40, "VrHandsState origin");
static_assert(offsetof(VrHandsState, pose) == 96, "VrHandsState poses");

constexpr u32 VR_AGE_UNKNOWN = 0xFFFFFFFFu;

// The GTE view state of an eye pass (gte_save_view_state's layout).
struct VrEyeTransform {
    u32 struct_size;     // 76
    s32 rotation[9];     // row-major, 4096 = 1.0
    s32 translation[3];  // GTE units
    u32 mode;            // 1: the projection is valid
    u32 reserved;        // at most 65535; 0 here
    s32 projection[4];   // horizontal scale, vertical scale, x offset, y offset; 16.16
};
static_assert(sizeof(VrEyeTransform) == 76, "VrEyeTransform is 76 bytes");
static_assert(offsetof(VrEyeTransform, projection) == 60, "VrEyeTransform projection");

// The present path's quad copy (context unread) and the eye copy: draw into
// the target texture of w x h; 1 when something was drawn.
using VrQuadCopyFn = int (*)(void* context, u32 target, int w, int h);
using VrEyeCopyFn = int (*)(int eye, u32 target, int w, int h);

// ---- Backend operations -------------------------------------------------------
int vr_enable(int on);
u64 vr_shutdown();
void vr_recenter();
void vr_get_status(VrStatus* out);
int vr_session_active();
int vr_poll_input(VrInputState* record);
void vr_get_input(VrInputState* out);
int vr_get_hands(VrHandsState* record);
int vr_locate_views();
int vr_begin_frame(u32 w, u32 h, double value);
int vr_acquire_quad();
int vr_end_frame(VrQuadCopyFn quad_copy, VrEyeCopyFn eye_copy);
void vr_submit_eye_pair(u64 pair_id, u64 guest_cycle);
void vr_set_quad_source(u64 image);
int vr_sizes_valid(u32 a, u32 b, u32 c, u32 d);

// ---- GL-side wrappers (each a render-thread sync point) -------------------------
int openxr_enable(int on);
void openxr_recenter();
int openxr_quad();
int openxr_native_surface(double distance, double width, double third);
// The present's step at each buffer swap: while a native-surface request is
// set, no render pass runs and the present viewport fits the window, the
// presented picture goes to the VR quad layer as frame `frame`; 1 when a VR
// frame was submitted. Every swap counts as the request's pending frame
// taken.
int vr_native_surface_swap(u64 frame, int viewport_fits);
int openxr_begin(u32 w, u32 h, double value);
int openxr_view();
int openxr_input(VrInputState* record);
int openxr_hands(VrHandsState* record);
int openxr_end(int submit);
int openxr_copy_eyes(int eye, u32 target, int w, int h);
int vr_quad_copy(void* context, u32 target, int w, int h);
// Draws texture into the bound draw framebuffer's (0, 0, w, h), flipped
// vertically on request, with gamma and an sRGB-to-linear step.
int vr_mirror_program(u32 texture, int w, int h, int flip, float gamma, int linear);

// ---- Desktop mirror -----------------------------------------------------------
// PSX_VR_DESKTOP_MIRROR: 0 off, 1 (default), 2 both eyes, 3 right eye.
int vr_desktop_mirror_mode();
int vr_mirror_active();

// ---- Pose conversion ----------------------------------------------------------
// Quaternions are (x, y, z, w); matrices row-major. VR space is y up, -z
// forward; GTE space y down, z forward.
int vr_quat_to_matrix(double x, double y, double z, double w, double out[9]);
// fov: left, right, up, down angles in radians. 0 (out untouched) on any
// out-of-range input or result.
int vr_pose_to_gte(const double eye_orientation[4], const double eye_position[3], const double origin_orientation[4],
                   const double origin_position[3], const double fov[4], double units_per_meter, u32 w, u32 h,
                   VrEyeTransform* out);
int vr_pose_relative(const double orientation[4], const double position[3], const double reference_orientation[4],
                     const double reference_position[3], double units_per_meter, double out_matrix[9],
                     double out_translation[3]);

// GL shutdown, with the context current: the mirror program and the quad
// copy's scratch texture go.
void vr_gl_release();
// Back to the start state (records, status, mirror program, cached mode).
void vr_reset();
