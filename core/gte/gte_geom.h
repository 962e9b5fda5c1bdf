// The screen-position precision cache: for each integer screen position the
// precise position the GTE projected there in the current generation, the
// depth records of recent frames, the gates that switch precision recording
// off, and the transactions of render passes.
#pragma once

#include "kelvane/types.h"

// 24 bytes of depth-record data: hash, site, view x, view y, view z, H'.
struct GteDepthEntry {
    u32 w[6];
};

// Geometry correction: switching it on allocates the grid; every switch
// starts a new generation and re-evaluates whether the shadow must exist.
void gte_geom_set_enabled(bool on);
bool gte_geom_enabled();
void gte_geom_stats(u32* lookups, u32* hits, u32* unrecorded, u32* ambiguous);
// The precise 16.16 position recorded under an SXY key; the find counts.
bool gte_geom_find(u32 key, s32* x16, s32* y16);
bool gte_geom_peek(u32 key, s32* x16, s32* y16);
// 1 with px, py (16.16) and a non-zero depth z when the shadow entry of the
// address matches the vertex word; 0 otherwise (and always while suspended).
int gte_geom_lookup(u32 address, u32 word, s32* px, s32* py, u16* z);
// The shadow starts over, then the cache (deferred while suspended).
void gte_geom_reset();
// Nesting suspension of all precision recording, the PGXP shadow included.
void gte_geom_suspend();
void gte_geom_resume();

// Depth records, allocated while the GPU asks for them.
void gte_depth_cache_enable(int on);
bool gte_depth_cache_active();
// 0, 1 or 2 entries for the screen position of the vertex word.
int gte_depth_cache_lookup(u32 word, GteDepthEntry out[2]);

// Render-pass transactions: a rollback returns the cache to its state at the
// outermost checkpoint, or invalidates it when that is not possible.
void gte_geom_checkpoint();
void gte_geom_rollback();

// Everything back to start, the grids kept but emptied (tests).
void gte_geom_module_reset();
