// The backdrop settings of the native-wide picture as the diagnostics tune
// them: the backdrop margin (-2 adaptive, other negatives whole rows, 0 off,
// positive widened columns) and the stretch of the wide target's backdrop,
// with the figures of the last stretched backdrop.
#pragma once

#include "kelvane/types.h"

int gpu_ws_backdrop_margin();
void gpu_ws_set_backdrop_margin(int margin);

struct WsBackdropStretch {
    s32 on, pct, thresh, mode;
};
void gpu_ws_backdrop_stretch(WsBackdropStretch* out);
void gpu_ws_set_backdrop_stretch(const WsBackdropStretch& settings);
struct WsStretchDebug {
    u32 applied, prims, wide_cur, base, wide_w;
    s32 off;
    u32 bd_lo, bd_hi, src_lo, src_hi;
};
void gpu_ws_stretch_debug(WsStretchDebug* out);
// Count of backdrop primitives the stretch changed.
u32 gpu_ws_stretch_applied();
// The software rasterizer's note of one primitive on the wide target weighed
// for the stretch: whether it was stretched, the wide buffer's key, the wide
// and native widths and the target's x offset. A stretched primitive's packet
// source address widens the stretched backdrops' address range.
void gpu_ws_note_stretch_prim(bool stretched, int key, int wide_width, int native_width, int offset);

// Start values, the stretch record emptied (tests).
void gpu_ws_backdrop_settings_reset();
