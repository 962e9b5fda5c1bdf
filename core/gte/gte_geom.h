// The GTE's precise-geometry lookups and depth cache as the GPU sees them.
#pragma once

#include "kelvane/types.h"

// 24 bytes of depth-cache entry data.
struct GteDepthEntry {
    u32 w[6];
};

bool gte_geom_enabled();
// 1 with px, py (16.16) and a non-zero depth z when the shadow entry of the
// address matches the vertex word; 0 otherwise.
int gte_geom_lookup(u32 address, u32 word, s32* px, s32* py, u16* z);
void gte_depth_cache_enable(int on);
bool gte_depth_cache_active();
// 0, 1 or 2 entries for the screen position of the vertex word.
int gte_depth_cache_lookup(u32 word, GteDepthEntry out[2]);
