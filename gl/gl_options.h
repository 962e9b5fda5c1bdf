// The GL renderer's post-processing and rasterizer options as the
// diagnostics switch and report them, with the counters of the passes they
// drive.
#pragma once

#include "kelvane/types.h"

// Post anti-aliasing (post_aa, gl/gl_renderer.h): the mode in effect, the
// passes run and their GPU time (not measured: 0).
int get_post_aa();
u64 post_aa_stats();
double post_aa_gpu_time();
// FMV chroma upsampling.
void fmv_chroma(int on);
int get_fmv_chroma();
u64 fmv_chroma_stats();
// Texture LOD (mode on or off) and anisotropy (1..16).
void texture_lod(int mode, int aniso);
int get_texture_lod();
int get_texture_aniso();
void accurate_blending(int on);
int get_accurate_blending();
// Bloom: strength 0..2 (re-decides the pass), threshold above 0; time is
// accepted and not used.
struct BloomDebug {
    float strength, threshold;
    u64 passes;
    u64 timed;
    double us_mean;
    u64 gen_timed;
    double gen_us_mean;
    u64 reused;
};
void bloom_debug(float strength, float threshold, int time, BloomDebug* out);
// Dithering of shaded primitives: 1 and 2 kept, anything else 0 (off).
void dithering(int mode);
int get_dithering();
// Widescreen ablation 0..3 (4 or more: 0).
void set_ws_ablate(int mode);
int gl_ws_ablate_mode();
void set_wide_fast(int on);
int get_wide_fast();
void set_texture_window_batching(int on);
int get_texture_window_batching();

// Temporal blending's state and source.
struct InterpolationDiag {
    s32 enabled, suspended, history;
    double host_hz, target_hz;
    u64 swaps;
};
void interpolation_diag(InterpolationDiag* out);
struct InterpolationSourceDiag {
    s32 flip_source;
    double flip_period;
    u64 captures, duplicates;
};
void interpolation_source_diag(InterpolationSourceDiag* out);

// PGXP depth: the depth buffer switch, its triangle, clear and seam counts,
// and the clears by reason (config, area, fill, threshold, present).
int get_pgxp_depth();
void pgxp_render_stats(u64* depth_tris, u64* depth_clears, u64* seam_tris);
void pgxp_depth_clear_reasons(u64 out[5]);
// Oversize triangles recovered on the wide surface.
u64 wide_triangle_recovery_count();

// Every option back to its start value (tests).
void gl_options_reset();
