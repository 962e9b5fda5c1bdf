// The records of a recorded frame that the camera estimator and the
// in-between builder read: one primitive entry per drawn triangle while a
// frame is recorded, one projection per triangle that fell inside the
// displayed area when the frame was closed.
#pragma once

#include <cstddef>

#include "kelvane/types.h"

struct FrameGenPrimitive {
    s32 command_index;
    u32 identity;  // FNV-1a of the triangle's identity words
    u32 keys[3];   // vertex keys of the matched hint, 0 = none
    float sx[3];     // screen position in VRAM pixels
    float sy[3];
    float xyz[9];    // view-space X, Y, Z of each vertex (0 without a hint)
    float h[3];      // projection scale H of each vertex (0 without a hint)
    s32 area[4];   // drawing area left, top, right, bottom
};

struct FrameGenProjection {
    u32 command_index;
    u32 primitive_key;  // identity-seeded hash of the relative drawing area
    u32 view_key;       // hash of the relative drawing area
    float area[4];        // drawing area relative to the displayed area
    u32 keys[3];
    float sx[3];          // screen position relative to the displayed area
    float sy[3];
    float xyz[9];
    float h[3];
};

// A list of projections; storage is kept across resets.
struct FrameGenProjectionList {
    FrameGenProjection* items;
    u32 count;
    u32 capacity;
};

static_assert(sizeof(FrameGenPrimitive) == 4 * 27, "primitive entry is 27 words");
static_assert(sizeof(FrameGenProjection) == 4 * 28, "projection is 28 words");
static_assert(offsetof(FrameGenProjection, xyz) == 4 * 16, "projection xyz offset");
