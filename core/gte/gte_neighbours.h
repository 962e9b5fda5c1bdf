// The services of neighbouring subsystems the GTE calls, besides PGXP
// (pgxp_gte.h) and the GPU's geometry lookups (gte_geom.h): the recording
// gates and stores of the screen-position cache (gte_geom.cpp) and the native
// overlay runtime. The netplay facade is shell/netplay/netplay.h.
#pragma once

#include "gpu/ws.h"  // the widescreen layer's 2D decision, cull margin and gameplay tally
#include "kelvane/types.h"

struct GteWorkRegs;
struct GteVector;

// Screen-position precision cache: the recording gates and the stores.
// One-level pause around native overlay code.
int pgxp_pause();
void pgxp_unpause();
bool pgxp_paused();
// Nesting suspension of all precision recording.
bool gte_geom_suspended();
// The cache generation; a bump invalidates every cell and both NCLIP records.
u32 gte_geom_generation();
void gte_geom_bump_generation();
// Stores a precise 16.16 position under an SXY key.
void gte_geom_store(u32 key, s32 x16, s32 y16);
// Records one transformed vertex in the depth records.
void gte_geom_record(const GteWorkRegs* record, u32 key, u32 site, const GteVector* vector);

// GPU widescreen state.

// Native modules.
bool overlay_in_shadow();  // modules/overlay_runtime.h
