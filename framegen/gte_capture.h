// Capture sets: guest-memory values (the game's matrices, vectors and angles)
// captured by address in two real frames at most eight frames apart, paired
// by address, type and tag, and interpolated back into guest memory or
// returned on request. Guest memory is read and written through the mod
// session's own-view accessors.
#pragma once

#include "framegen/gte_interp.h"

// What a captured address holds.
enum GteCaptureType : u32 {
    GTE_CAPTURE_MATRIX = 1,              // MATRIX: slerp rotation, linear translation
    GTE_CAPTURE_MATRIX_TRANSLATION = 2,  // MATRIX: current rotation, linear translation
    GTE_CAPTURE_VECTOR32 = 3,            // three s32
    GTE_CAPTURE_VECTOR16 = 4,            // three s16
    GTE_CAPTURE_ANGLES = 5,              // three s16 angles, 4096 to a turn
    GTE_CAPTURE_SCALAR32 = 6,            // one s32
    GTE_CAPTURE_ROTATION = 7,            // nine s16, no translation
};

struct GteCaptureItem {
    u32 address;
    u32 tag;       // only items of equal tags pair up
    u32 sequence;  // capture order within the frame
    u8 type;
    s32 values[9];  // 16-bit components sign-extended, unused ones 0
    s32 translation[3];
};

struct GteCaptureMatch {
    u32 previous;  // item index in the previous slot
    u32 current;   // item index in the current slot
};

struct GteCaptureLimits {
    double translation_per_frame;  // not above 0: unlimited
    double max_angle;              // radians; not above 0: pi
};

struct GteCaptureStats {
    u32 items, matches, rejected, unmatched, frame_gap;
};

struct GteCaptureSet;

// Null for capacity 0 or without memory.
GteCaptureSet* gte_capture_create(u32 capacity);
void gte_capture_destroy(GteCaptureSet* set);
// Both slots invalid, nothing captured or matched.
void gte_capture_clear(GteCaptureSet* set);
// Starts the next frame's slot.
void gte_capture_begin_frame(GteCaptureSet* set, u32 frame);
// 1 when captured; 0 for a type outside 1..7, no set, no frame begun or a
// full slot.
int gte_capture_add(GteCaptureSet* set, u32 type, u32 address, u32 tag);
// Pairs the current frame's items with the previous frame's; the number of
// pairs. limits and stats may be null.
u32 gte_capture_match(GteCaptureSet* set, const GteCaptureLimits* limits, GteCaptureStats* stats);
// Writes the interpolated value of every matched item to guest memory.
void gte_capture_apply(GteCaptureSet* set, double alpha);
// 1: out holds the interpolated value; 0: the current value (no partner, or
// not matched yet); -1: not captured. out is a GteTransform for types 1, 2
// and 7, one s32 for type 6, three s32 otherwise.
int gte_capture_lookup(GteCaptureSet* set, u32 type, u32 address, double alpha, void* out);

// The order of a sorted slot: address (unsigned), then type, then capture
// sequence, ascending; below 0, 0 or above 0.
int gte_capture_compare(const GteCaptureItem& a, const GteCaptureItem& b);
// The interpolation of one pair at alpha, as an item.
GteCaptureItem gte_capture_interpolate_item(const GteCaptureItem& previous, const GteCaptureItem& current,
                                            double alpha);
// A GteTransform through the own-view accessors; write_rotation false
// writes only the translation.
void gte_matrix_read(u32 address, GteTransform* out);
void gte_matrix_write(u32 address, const GteTransform& transform, bool write_rotation);
