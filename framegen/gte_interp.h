// GTE transform interpolation: in-between pictures drawn from the game's own
// geometry input. A transform session records the rotation and translation
// every RTPS/RTPT of a real frame used, pairs them with the previous frame's,
// and while a render pass re-runs the drawing code (a budgeted run of the
// guest clock) hands each transform an interpolated matrix for that one
// command. Capture sets (gte_capture.h) do the same for guest-memory values.
//
// Fixed point: rotations are 4.12 (4096 = 1.0), row by row; translations are
// plain 32-bit GTE units. Everything runs on the emulation thread.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// The guest MATRIX layout: rotation at +0 (nine s16), translation at +20.
struct GteTransform {
    s16 rotation[9];
    u16 pad;
    s32 translation[3];
};
static_assert(sizeof(GteTransform) == 32, "GteTransform is the guest MATRIX");

// One recorded RTPS or RTPT.
struct GteTransformRecord {
    u64 key;
    u32 inputs[6];  // V0 xy, V0 z, V1 xy, V1 z, V2 xy, V2 z (V1, V2 zero for RTPS)
    u32 return_address;
    u32 command;
    GteTransform current;
    GteTransform previous;  // the matched transform of the frame before
    u8 usable;              // the pair may be interpolated
};

struct GteInterpStats {
    u32 recorded, interpolatable, moving, unmatched, rejected, overflow, substituted;
};

struct GteInterpSession;

constexpr u32 GTE_INTERP_MAX_CAPACITY = 262144;

// ---- Transform sessions -----------------------------------------------------

// Null for a capacity of 0 or above GTE_INTERP_MAX_CAPACITY, or without memory.
GteInterpSession* gte_interp_create(u32 capacity);
void gte_interp_destroy(GteInterpSession* session);
// Back to idle with nothing recorded; the hook is cleared if it served it.
void gte_interp_reset(GteInterpSession* session);
// Every session reset, and the hook cleared in any case (state loads, plug-in
// activation).
void gte_interp_reset_all();

// A real frame: records every transform until gte_interp_end_record. Refused
// inside a budgeted run.
void gte_interp_begin_record(GteInterpSession* session);
// Pairs this recording with the previous one; frames is the number of real
// frames between the two (1..8 to match), translation_per_frame the largest
// believable translation change per frame.
void gte_interp_end_record(GteInterpSession* session, u32 frames, double translation_per_frame);
// Inside a budgeted run only: substitute at min(fraction, 65536) / 65536.
void gte_interp_begin_replay(GteInterpSession* session, u32 fraction_q16);
void gte_interp_stop_replay(GteInterpSession* session);
// All zero for a null session.
void gte_interp_stats(const GteInterpSession* session, GteInterpStats* out);

// The GTE's pre-command hook: 1 when it replaced the rotation and
// translation for this one command.
int gte_interp_rtp_hook(CpuContext* ctx, u32 command);

// ---- Rotation and transform interpolation -----------------------------------

// Every row about 4096 long (within 4 %) and every two rows nearly orthogonal.
bool gte_rotation_valid(const s16 m[9]);
// From a (previous frame) to b (current frame) at fraction alpha: quaternion
// slerp for two rotations, refused when they turn by more than angle_limit
// (radians; not above 0 = pi) or when exactly one is a reflection; entrywise
// for near-equal matrices that are no rotations. On failure out is b.
bool gte_rotation_interpolate(const s16 a[9], const s16 b[9], double alpha, double angle_limit, s16 out[9]);
// The rotation as above, the translation linearly on success (b's otherwise).
bool gte_matrix_interpolate(const GteTransform& a, const GteTransform& b, double alpha, double angle_limit,
                            GteTransform* out);
bool gte_transform_equal(const GteTransform& a, const GteTransform& b);

// The steps the interpolation and the capture sets share. unreflect copies m
// as doubles (entries / 4096), the third row negated when the determinant is
// negative, and says whether it was; the quaternion (x, y, z, w) is unit.
bool gte_rotation_unreflect(const s16 m[9], double out[9]);
void gte_rotation_to_quaternion(const double m[9], double q[4]);

// FNV-1a 32 over the twelve bytes of three words, low byte first.
u32 gte_interp_key(u32 a, u32 b, u32 c);
