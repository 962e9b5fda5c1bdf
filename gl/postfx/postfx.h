// The post-processing chain's slots and settings: bloom, the player's preset
// file and the two anti-aliasing presets, each loaded on first use; the
// bloom controls; the glow-mask need; and the mask sources a present records
// for the chain. The runner itself is postfx_run (gl/present/present_stage.h).
#pragma once

#include "gl/gl_api.h"
#include "gl/postfx/postfx_preset.h"
#include "kelvane/types.h"

enum PostFxSlotId { POSTFX_SLOT_BLOOM = 0, POSTFX_SLOT_FILE = 1, POSTFX_SLOT_FXAA = 2, POSTFX_SLOT_FXAA_HQ = 3 };
constexpr int POSTFX_SLOT_COUNT = 4;

// A pass's GL objects and uniform locations.
struct PostFxPassGl {
    GLuint program = 0;
    GLint rcp = -1, size = -1, org = -1, uv_rect = -1;
    GLint samplers[POSTFX_MAX_INPUTS] = {-1, -1, -1, -1};
    GLint uniforms[POSTFX_MAX_UNIFORMS] = {-1, -1, -1, -1, -1, -1, -1, -1};
    GLuint texture = 0, framebuffer = 0;
    s32 w = 0, h = 0;
    GLuint down_texture = 0, down_framebuffer = 0;
    s32 down_w = 0, down_h = 0;
};

struct PostFxSlot {
    PostFxPreset preset{};
    bool loaded = false;
    bool failed = false;
    PostFxPassGl passes[POSTFX_MAX_PASSES];
};

struct PostFxState {
    PostFxSlot slots[POSTFX_SLOT_COUNT];
    char path[1024] = "";     // the preset file ("" none)
    bool env_taken = false;   // PSX_POST_SHADER has been taken
    float bloom_strength = 0.0f;
    float bloom_threshold = 0.55f;
    s32 mask_needed = 0;
    u64 bloom_runs = 0, fxaa_runs = 0, reused = 0;
    u64 source_copies = 0;  // full-size copies of the picture
};
extern PostFxState gl_postfx;

// Loads a slot once; 1 when it is loaded (a failed slot is not tried again
// until the preset file is chosen anew).
int postfx_load_slot(int slot);
int post_shader_active();
float get_bloom();
// Whether the glow mask is needed (bloom on, or a loaded preset reads it):
// the rasterizer then marks bloom sources in stencil bit 1.
int postfx_mask_needed();

// The mask sources of this present: the presented surface's stencil over
// the display rectangle (source sizes in display units), and the native
// centre of a native-wide present.
void postfx_mask_source(GLuint framebuffer, GLuint texture, float source_w, float source_h, int x, int y, int w,
                        int h);
void postfx_mask_source_wide(GLuint framebuffer, GLuint texture, float source_w, float source_h, int x, int y,
                             int centre_w, int h, int side_extra, int wide_w);
// The chain's pass texture: format -1 R8, 1 RGBA16F, else RGBA8; clamped,
// nearest or linear; made when missing.
void postfx_pass_texture(GLuint* texture, int w, int h, int format, int nearest);
// Draws the mask of one source (stencil bit 1 of `renderbuffer`) into
// intermediate 0 or 1 over the rectangle x0, y0, x1, y1 (texels).
void postfx_mask_stencil(int index, GLuint renderbuffer, int w, int h, const int rect[4]);

// Every GL object of the chain deleted (names only cleared without a GL
// window), and everything back to its start (renderer start and tests).
void postfx_release();
void postfx_reset();
// A slot's GL objects deleted (the preset kept).
void postfx_slot_release(PostFxSlot& slot);
