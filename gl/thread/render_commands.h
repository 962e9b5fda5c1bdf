// The records of the render ring: command ids, record tags and the payload
// layouts both ends are bound by. Every payload field is 32 bits, little
// endian; 16-bit arguments (colours, CLUT coordinates, texture pages) are
// zero-extended into their word, floats keep their 32-bit form.
#pragma once

#include "kelvane/types.h"

enum RenderCommandId : s16 {
    RENDER_CMD_NONE = 0,  // filler or frame marker, never executed
    RENDER_CMD_SET_SEMI_TRANSPARENCY = 1,       // 8: enable, mode
    RENDER_CMD_SET_MASK_BITS = 2,               // 8: set, check
    RENDER_CMD_SET_TEXTURE_WINDOW = 3,          // 4: texture-window word
    RENDER_CMD_SET_TEXTURE_MODULATION = 4,      // 16: r, g, b, raw
    RENDER_CMD_SET_PRECISE_VERTICES = 5,        // 28: enable, x0, y0, x1, y1, x2, y2 (16.16)
    RENDER_CMD_SET_PERSPECTIVE_WEIGHTS = 6,     // 16: enable, three f32
    RENDER_CMD_FILL = 7,                        // 20: x, y, w, h, colour
    RENDER_CMD_COPY = 8,                        // 24: sx, sy, dx, dy, w, h
    RENDER_CMD_DRAW_FLAT_TRIANGLE = 9,          // 28
    RENDER_CMD_DRAW_SHADED_TRIANGLE = 10,       // 36
    RENDER_CMD_DRAW_TEXTURED_TRIANGLE = 11,     // 60
    RENDER_CMD_DRAW_TEXTURED_SHADED_TRIANGLE = 12,  // 76
    RENDER_CMD_DRAW_RECT = 13,                  // 20
    RENDER_CMD_DRAW_SPRITE = 14,                // 36
    RENDER_CMD_DRAW_SPRITE_SCALED = 15,         // 44
    RENDER_CMD_DRAW_LINE = 16,                  // 20
    RENDER_CMD_DRAW_SHADED_LINE = 17,           // 24
    RENDER_CMD_POKE = 18,                       // 12: x, y, value
    RENDER_CMD_OVERSIZE_UPLOAD = 19,            // 16 + 2n: x, y, w, h, then w x h pixels
    RENDER_CMD_SET_DRAW_AREA = 20,              // 16: left, top, right, bottom
    RENDER_CMD_SET_DRAW_OFFSET = 21,            // 8: x, y
    RENDER_CMD_SET_WIDE_SURFACE = 22,           // 8: width, side extra
    RENDER_CMD_SET_WIDE_WINDOW = 23,            // 16: on, x offset, clip left, clip right margin
    RENDER_CMD_SELECT_WIDE_SURFACE = 24,        // 4: key
    RENDER_CMD_RELEASE_WIDE_SURFACE = 25,       // 4: 0
    RENDER_CMD_WIDE_FILL_ROWS = 26,             // 16: key, y, h, colour
    RENDER_CMD_WIDE_FILL_MARGINS = 27,          // 20: key, y, h, colour, sides
    RENDER_CMD_PROJECTED_OVERSIZE = 28,         // 216: RenderProjectedPayload
    RENDER_CMD_COUNT_WIDE_TRIANGLE = 29,        // 4: flag
    RENDER_CMD_SET_BLEND_HOLD = 30,             // 4: hold
    RENDER_CMD_PRESENT_OVERSIZE = 31,           // 80 + images: PresentOversizeRecord
    RENDER_CMD_PRESENT_OVERSIZE_WIDE = 32,      // 80 + images: PresentOversizeRecord
    RENDER_CMD_SET_WIDE_STATE = 33,             // 12: flat backdrop, wide span, HUD tags active
    RENDER_CMD_FBO_PEEK = 34,                   // 24: x, y, w, h, 64-bit pointer
    RENDER_CMD_DYNRES_STEP = 36,                // 24: RenderDynresStepPayload
    RENDER_CMD_FRAME_BOUNDARY = 37,             // 4: 0
    RENDER_CMD_FRAME_GEN_VERTICES = 38,         // 84: FrameGenVertexHint
    RENDER_CMD_SET_PRECISE_DEPTH = 39,          // 16: enable, three f32
    RENDER_CMD_HD_TRACK = 40,                   // 28: kind and six arguments
    RENDER_CMD_SET_DITHER = 41,                 // 4: 0 or 1
};
inline constexpr int RENDER_CMD_LAST = 41;

// Tag bits of primitive records (commands 9 to 17 and 28).
inline constexpr s16 RENDER_TAG_WIDE = 1 << 0;
inline constexpr s16 RENDER_TAG_WIDE_ALT = 1 << 1;
inline constexpr int RENDER_TAG_WIDE_CLASS_SHIFT = 2;  // bits 2-3

// Command 28: three vertices of eight doubles (x, y, w, u, v, r, g, b),
// then texpage, clut x, clut y (zero-extended) and raw, semi, texture
// correction.
struct RenderProjectedPayload {
    double records[3][8];
    u32 texpage, clut_x, clut_y;
    s32 raw, semi, texture_correction;
};
static_assert(sizeof(RenderProjectedPayload) == 216, "command 28 carries 216 bytes");

// Command 36: the new scale and 20 bytes of step context (display disabled,
// display x, y, width, height).
struct RenderDynresStepPayload {
    s32 scale;
    s32 context[5];
};
static_assert(sizeof(RenderDynresStepPayload) == 24, "command 36 carries 24 bytes");

// Commands 31 and 32: the 80-byte head; the pixels of each image whose flag
// is set follow in the order text, corner, bar, menu (width x height 32-bit
// pixels each, rows top first).
struct PresentOversizeRecord {
    s32 overlay_visible;
    s32 image_flags;  // bit 0 text, 1 corner, 2 bar, 3 save-state menu
    s32 widths[4];
    s32 heights[4];
    float bar_slide;
    s32 args[8];
    s32 arg_count;
};
static_assert(sizeof(PresentOversizeRecord) == 80, "the present head is 80 bytes");

// Command 34.
struct RenderFboPeekPayload {
    s32 x, y, w, h;
    u64 out;
};
static_assert(sizeof(RenderFboPeekPayload) == 24, "command 34 carries 24 bytes");
