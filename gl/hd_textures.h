// The OpenGL renderer's operations for HD textures and texture banks.
#pragma once

#include "kelvane/types.h"

// HD texture mode: while on, the renderer keeps its CPU copy of VRAM exact.
// Switching on during an open CPU-to-VRAM upload waits for the upload's end.
void set_hd_texture_mode(s32 mode);
// Deletes the GL textures made from replacement images.
void clear_hd_texture_cache();
// Makes a registered texture bank (id in the low 16 bits, 0 deselects) the
// texture source of the following draws; false when it cannot be used.
bool select_texture_bank(u32 index);
bool select_texture_bank_live_clut(s32 index);
// Whether the replacement-texture cache holds a texture of this image and
// session generation; its size on a hit.
bool gl_find_hd_texture(u64 image_identity, u64 generation, u32* width, u32* height);
// The renderer's HD texture mode (hd_cpu_authoritative).
int gl_hd_cpu_authoritative();

// ---- for the GL rasterizer and the direct backend ----

// The replacement a textured primitive is drawn with: its GL texture (0 for
// none) and the vertex values that map page texels onto the image.
struct GlHdDraw {
    u32 texture;
    float source[4];  // page-relative u, v origin and u, v extent in texels
    float mode;       // the replacement's kind, 0 without one
};
// In HD texture mode with no bank selected: the replacement of a textured
// primitive (texel bounds {u min, v min, u max, v max}), its GL texture found
// in or added to the cache.
void gl_hd_draw_lookup(u16 texpage, int clut_x, int clut_y, const s32 limits[4], u32 window, int semi,
                       GlHdDraw* out);
// The selected bank's GL texture (0 for VRAM) and its live-CLUT mark.
u32 gl_active_bank_texture();
int gl_active_bank_live_clut();
// The backend's HD tracking slot (kind, x, y, w, h, source x, source y) and
// its upload-begin (1) / upload-end (0) notification.
void gl_hd_track(int kind, int a, int b, int c, int d, int e, int f);
void gl_hd_upload(int phase);
// A CPU-to-VRAM upload is announced and not yet ended.
int gl_hd_upload_open();
// Shutdown: the replacement textures and the bank textures go.
void gl_hd_textures_release();
