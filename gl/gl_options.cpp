// The renderer's option cells. Dithering acts on the GL rasterizer now; the
// passes some other options drive (chroma upsampling, texture LOD, the wide
// fast path, PGXP depth) are the compositor's and the precision-geometry
// work's: until they exist their counters stay 0 and the settings are only
// kept. Bloom and FXAA's counters are the post-processing chain's
// (gl/postfx.cpp), blending's diagnostics gl/blend_settings.cpp's.
#include "gl/gl_options.h"

#include "gl/gl_raster.h"
#include "gl/gl_renderer.h"

namespace {

struct Options {
    int post_aa = 0;
    int fmv_chroma = 0;
    int lod = 0;
    int aniso = 1;
    int accurate = 1;
    int ws_ablate = 0;
    int wide_fast = 1;
    int texwin_batching = 0;
};
Options o;

}  // namespace

int post_aa(int mode) {
    o.post_aa = mode >= 0 && mode <= 2 ? mode : 0;
    return o.post_aa;
}
int get_post_aa() { return o.post_aa; }
double post_aa_gpu_time() { return 0.0; }

void fmv_chroma(int on) { o.fmv_chroma = on ? 1 : 0; }
int get_fmv_chroma() { return o.fmv_chroma; }

void texture_lod(int mode, int aniso) {
    o.lod = mode ? 1 : 0;
    o.aniso = aniso < 1 ? 1 : aniso > 16 ? 16 : aniso;
}
int get_texture_lod() { return o.lod; }
int get_texture_aniso() { return o.aniso; }

void accurate_blending(int on) { o.accurate = on ? 1 : 0; }
int get_accurate_blending() { return o.accurate; }

void dithering(int mode) { gl_dithering_setting = mode == 1 || mode == 2 ? mode : 0; }
int get_dithering() { return gl_dithering_setting; }

void set_ws_ablate(int mode) { o.ws_ablate = mode >= 0 && mode <= 3 ? mode : 0; }
int gl_ws_ablate_mode() { return o.ws_ablate; }
void set_wide_fast(int on) { o.wide_fast = on ? 1 : 0; }
int get_wide_fast() { return o.wide_fast; }
void set_texture_window_batching(int on) { o.texwin_batching = on ? 1 : 0; }
int get_texture_window_batching() { return o.texwin_batching; }

int get_pgxp_depth() { return 0; }
void pgxp_render_stats(u64* depth_tris, u64* depth_clears, u64* seam_tris) {
    if (depth_tris) *depth_tris = 0;
    if (depth_clears) *depth_clears = 0;
    if (seam_tris) *seam_tris = 0;
}
void pgxp_depth_clear_reasons(u64 out[5]) {
    for (int i = 0; i < 5; ++i) out[i] = 0;
}
u64 wide_triangle_recovery_count() { return 0; }

void gl_options_reset() {
    o = Options{};
    gl_dithering_setting = 1;
}
