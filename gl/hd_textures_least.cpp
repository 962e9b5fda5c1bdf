// Least form of the OpenGL renderer's HD texture operations: the mode is kept
// so the session's switches can be followed, no replacement texture is held
// and only deselecting a texture bank succeeds. The OpenGL renderer replaces
// this file.
#include "gl/hd_textures.h"

namespace {
int hd_mode = 0;
}

void set_hd_texture_mode(s32 mode) { hd_mode = mode != 0; }
void clear_hd_texture_cache() {}
bool select_texture_bank(u32 index) { return (index & 0xFFFF) == 0; }
bool select_texture_bank_live_clut(s32 index) { return select_texture_bank(static_cast<u32>(index)); }
bool gl_find_hd_texture(u64, u64, u32*, u32*) { return false; }
int gl_hd_cpu_authoritative() { return hd_mode; }
