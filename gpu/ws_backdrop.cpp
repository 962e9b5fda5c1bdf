// The wide backdrop's settings and the record of its stretch. The stretch's
// switch and percentage drive the software rasterizer's wide target; the
// margin, the threshold and the mode are settings the diagnostics tune and
// report. The rasterizer notes every primitive it weighs for the stretch on
// the wide target, so the record keeps the figures of the last stretched one
// and the address range of the stretched ones; the frame's packet source
// range is the widescreen layer's.
#include "gpu/ws_backdrop.h"

#include "gpu/gpu_internal.h"
#include "gpu/sw_raster.h"
#include "gpu/ws.h"

#include <algorithm>

namespace {

constexpr u32 kUnknownSource = 0xFFFFFFFFu;

struct Backdrop {
    int margin = 0;
    s32 thresh = 0;
    s32 mode = 0;
    WsStretchDebug debug{0, 0, 0, 0, 0, 0, 0xFFFFFFFFu, 0, 0, 0};
};
Backdrop b;

// Widens [lo, hi] by a packet source address; lo > hi means empty.
void widen(u32* lo, u32* hi, u32 address) {
    if (address == kUnknownSource) return;
    *lo = std::min(*lo, address);
    *hi = std::max(*hi, address);
}

}  // namespace

int gpu_ws_backdrop_margin() { return b.margin; }
void gpu_ws_set_backdrop_margin(int margin) { b.margin = margin; }

void gpu_ws_backdrop_stretch(WsBackdropStretch* out) {
    if (!out) return;
    out->on = sw_backdrop_stretch_on();
    out->pct = sw_backdrop_stretch_percent();
    out->thresh = b.thresh;
    out->mode = b.mode;
}

void gpu_ws_set_backdrop_stretch(const WsBackdropStretch& s) {
    sw_set_backdrop_stretch(s.on, s.pct);
    b.thresh = s.thresh;
    b.mode = s.mode;
}

void gpu_ws_note_stretch_prim(bool stretched, int key, int wide_width, int native_width, int offset) {
    WsStretchDebug& d = b.debug;
    d.prims += 1;
    if (!stretched) return;
    d.applied += 1;
    d.wide_cur = static_cast<u32>(key);
    d.base = static_cast<u32>(native_width);
    d.wide_w = static_cast<u32>(wide_width);
    d.off = offset;
    widen(&d.bd_lo, &d.bd_hi, gpu_st.gp0_cmd_source_addr);
}

void gpu_ws_stretch_debug(WsStretchDebug* out) {
    if (!out) return;
    *out = b.debug;
    if (out->bd_lo > out->bd_hi) out->bd_lo = out->bd_hi = 0;  // no stretched backdrop had an address
    gpu_ws_frame_source_range(&out->src_lo, &out->src_hi);
}

u32 gpu_ws_stretch_applied() { return b.debug.applied; }

void gpu_ws_backdrop_settings_reset() {
    b = Backdrop{};
    sw_set_backdrop_stretch(1, 0);
}
