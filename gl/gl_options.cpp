// The renderer's option cells. Dithering and the texture LOD's anisotropy
// reach the drawing programs as uniforms; the PGXP settings are
// gl/raster/gl_pgxp.cpp's. Bloom and FXAA's counters are the post-processing
// chain's (gl/postfx/postfx.cpp), blending's diagnostics gl/present/blend_settings.cpp's.
#include "gl/gl_options.h"

#include "gl/gl_internal.h"
#include "gl/raster/gl_pgxp.h"
#include "gl/raster/gl_raster.h"
#include "gl/gl_renderer.h"
#include "gl/thread/render_thread.h"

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

namespace {

// A setting that changes what the batches draw: the open batches are drawn
// with the old value first, and the programs get the new one.
void flush_then_apply() {
    if (!gl_r.gl_ready) return;
    gl_flush_flat_batch();
    gl_flush_textured_batch();
}

}  // namespace

void texture_lod(int mode, int aniso) {
    render_sync_point("texture_lod");
    flush_then_apply();
    o.lod = mode ? 1 : 0;
    o.aniso = aniso < 2 ? 1 : aniso > 16 ? 16 : aniso;
    if (gl_r.gl_ready) gl_raster_apply_settings();
}
int get_texture_lod() { return o.lod; }
int get_texture_aniso() { return o.aniso; }

void accurate_blending(int on) {
    render_sync_point("accurate_blending");
    // The open batches keep the blend constants they were queued with.
    flush_then_apply();
    o.accurate = on ? 1 : 0;
}
int get_accurate_blending() { return o.accurate; }

void dithering(int mode) {
    render_sync_point("dithering");
    const int stored = mode == 1 || mode == 2 ? mode : 0;
    if (stored == gl_dithering_setting) return;
    flush_then_apply();
    gl_dithering_setting = stored;
    if (gl_r.gl_ready) gl_raster_apply_settings();
}
int get_dithering() { return gl_dithering_setting; }

void set_ws_ablate(int mode) { o.ws_ablate = mode >= 0 && mode <= 3 ? mode : 0; }
int gl_ws_ablate_mode() { return o.ws_ablate; }
void set_wide_fast(int on) { o.wide_fast = on ? 1 : 0; }
int get_wide_fast() { return o.wide_fast; }
void set_texture_window_batching(int on) { o.texwin_batching = on ? 1 : 0; }
int get_texture_window_batching() { return o.texwin_batching; }

u64 wide_triangle_recovery_count() {
    // The notes queued so far are counted on the render thread first.
    render_sync_point("wide_triangle_recovery_count");
    return render_wide_triangle_recovery_count();
}

void gl_options_reset() {
    o = Options{};
    gl_dithering_setting = 1;
    gl_pgxp_reset();
}
