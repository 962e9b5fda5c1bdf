// The OpenGL renderer's operations for HD textures and texture banks.
#pragma once

#include "kelvane/types.h"

// HD texture mode: while on, the renderer keeps its CPU copy of VRAM exact.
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
