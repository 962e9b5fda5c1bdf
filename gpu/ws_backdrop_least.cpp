// Least form of the wide backdrop's settings: the stretch's switch and
// percentage drive the software rasterizer's wide target; the margin, the
// threshold and the mode are kept for the backdrop work, which records the
// last stretched backdrop's figures and replaces this file.
#include "gpu/ws_backdrop.h"

#include "gpu/sw_raster.h"

namespace {

struct Backdrop {
    int margin = 0;
    s32 thresh = 0;
    s32 mode = 0;
};
Backdrop b;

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

void gpu_ws_stretch_debug(WsStretchDebug* out) {
    if (out) *out = WsStretchDebug{};
}
u32 gpu_ws_stretch_applied() { return 0; }

void gpu_ws_backdrop_settings_reset() {
    b = Backdrop{};
    sw_set_backdrop_stretch(1, 0);
}
