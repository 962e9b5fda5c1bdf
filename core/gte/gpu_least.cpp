// Least form of the GTE's precise geometry as the GPU sees it: off.
#include "core/gte/gte_geom.h"

bool gte_geom_enabled() { return false; }
int gte_geom_lookup(u32, u32, s32*, s32*, u16*) { return 0; }
void gte_depth_cache_enable(int) {}
bool gte_depth_cache_active() { return false; }
int gte_depth_cache_lookup(u32, GteDepthEntry*) { return 0; }
