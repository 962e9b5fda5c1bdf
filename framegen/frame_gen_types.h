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

// One of the four recorded frames: the commands the render thread executed
// while the frame was drawn, and at close the projections of its triangles
// that fell inside the displayed area.
struct FrameGenRecordedFrame {
    u8* bytes;  // command entries, back to back: s16 id, s16 tag, u32 payload bytes, payload padded to 4
    u64 used;
    u64 capacity;  // 1 MiB at first, then doubling
    u32* offsets;  // byte offset of each entry
    s32 count;
    s32 offsets_capacity;  // 8192 at first, then doubling
    FrameGenProjectionList projections;  // 1024 at first, then doubling
    s32* command_map;  // projection index of each command, or -1
    u32 command_map_capacity;
    s32 state[27];  // the rasterizer state words when recording began
    s32 valid;
    s32 wide_present;  // presented in the native-wide form (command 32)
    s32 display[4];    // displayed area x, y, width, height in VRAM pixels
    s32 wide_width;    // native-wide surface width at close
    s32 wide_margin;   // extra columns on each side of it
    s32 scale;         // internal scale at close
    s32 linear_filter;
    s32 fixed_4_3;
};

// The payload of command 38: what the GPU core knows of a triangle's
// vertices from the GTE depth cache, sent ahead of the triangle.
struct FrameGenVertexHint {
    u32 keys[3];  // depth-cache identifiers, 0 = none
    s32 xy[6];    // x0, y0, x1, y1, x2, y2 (screen)
    s32 xyz[9];   // view-space X, Y, Z of vertices 0, 1, 2
    s32 h[3];     // projection scale H of vertices 0, 1, 2
};
static_assert(sizeof(FrameGenVertexHint) == 84, "command 38 carries 84 bytes");
static_assert(offsetof(FrameGenVertexHint, xy) == 12 && offsetof(FrameGenVertexHint, xy) + 16 == 28,
              "x0, y0, x1, y1 at 12 and x2, y2 at 28");
static_assert(offsetof(FrameGenVertexHint, xyz) == 36 && offsetof(FrameGenVertexHint, h) == 72,
              "XYZ at 36 and H at 72");

// The plan of in-betweens between two recorded frames, made at a flip and
// worked off by the render thread's tick.
struct FrameGenPlan {
    u8 planned;
    s32 older_record;
    s32 newer_record;
    s32 count;       // in-betweens planned (n)
    s32 next_index;  // 1..n; n + 1 when all are shown
    u64 base_ns;
    u64 period_ns;
    u64 spacing_ns;
    u64 deadline_ns;  // kept across plans
    u64 frames_queued_at_plan;
    s32 base_is_older;
    u8* present_copy;  // the flip's present payload, reused for each in-between
    u64 present_copy_capacity;
    u64 last_generated_ns;  // 0 = never
};

// One displayed area the game flips to.
struct FrameGenDisplaySlot {
    s32 x, y, width, height;
};

static_assert(sizeof(FrameGenPrimitive) == 4 * 27, "primitive entry is 27 words");
static_assert(sizeof(FrameGenProjection) == 4 * 28, "projection is 28 words");
static_assert(offsetof(FrameGenProjection, xyz) == 4 * 16, "projection xyz offset");
