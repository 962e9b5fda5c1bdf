// The GL rasterizer's precision-geometry (PGXP) features: depth testing of
// opaque 3D triangles with its clears, seam closing between them, the
// texture clamp limits of a triangle, the homogeneous clipper of projected
// oversize polygons and the triangle log. The settings are the renderer's
// [video] options; the GPU core reads `gl_wants_vertex_depth` to decide
// whether to hand over GTE depths.
#pragma once

#include "kelvane/types.h"

// ---- settings (each returns what it stored, the first three the
// wants-vertex-depth flag) ----
int set_pgxp_depth(int on);
int set_pgxp_color_perspective(int on);
int set_pgxp_seam(int mode);
void set_pgxp_depth_threshold(float threshold);
int get_pgxp_color_perspective();
int get_pgxp_seam();
float get_pgxp_depth_threshold();
// Recomputes the wants-vertex-depth flag (post-processing calls it when its
// mask need changes).
void gl_pgxp_update_wants_depth();

// Why the depth buffer was last armed for a clear.
enum PgxpClearReason : int {
    PGXP_CLEAR_SETTING = 0,
    PGXP_CLEAR_DRAW_AREA = 1,
    PGXP_CLEAR_FILL = 2,
    PGXP_CLEAR_JUMP = 3,
    PGXP_CLEAR_PRESENT = 4,
};
// Re-arms the clear: the draw area always, a fill and a present only when
// 3D was drawn since the last arming.
void gl_pgxp_arm_depth_clear(int reason);

// Whether an opaque triangle with these precise inputs is depth-tested:
// depth buffering on, precise positions and depths present, and the nearest
// depth at least the near limit (`PSX_PGXP_DEPTH_NEAR`, 1024; a NaN is left
// out of the minimum).
bool gl_pgxp_depth_tested(bool opaque, bool precise_positions, bool depths_valid, const float sz[3]);
// The depth clear check of a depth-tested triangle: clears the depth buffer
// (a quad through the flat batch) when armed or on a jump away from the
// viewer of at least the threshold. 1 when it cleared.
int gl_pgxp_depth_clear(const float sz[3]);
// The colour pass's depth tolerance (`PSX_PGXP_DEPTH_TOL`, 0.02, 0..0.5).
float gl_pgxp_depth_tolerance();
// Counts one PGXP (textured) triangle; `perf_prim_split` divides by it.
void gl_pgxp_count_triangle();

// ---- texture clamp limits ----
// Limits {u min, v min, u max, v max} of a textured triangle in
// page-relative texels. Without perspective the far edge's texel is left out
// along an axis the coordinate varies on alone, and a coordinate falling
// along it has its three values raised by 1 (pixel centres sample half a
// pixel past the GPU's); a range crossing a 256-texel boundary takes the
// whole page.
void gl_pgxp_texture_limits(const int x[3], const int y[3], int u[3], int v[3], bool perspective, s32 limits[4]);

// ---- seam closing ----
// The seam distance in native pixels for a seam mode at an internal scale
// (mode 1: `PSX_PGXP_SEAM_PX` / scale from 2 up; mode 2: 0.5 from 2 up).
float gl_pgxp_seam_distance(int mode, int scale);
// Moves each vertex outward by `distance` along the miter of its two edges
// and stores the moved vertices' barycentric coordinates (three a vertex) in
// coeffs; 0 (nothing moved) for a distance of 0 or less, a degenerate
// triangle or an edge shorter than 1e-5.
int gl_seam_dilate(float x[3], float y[3], float distance, float coeffs[9]);
inline int gl_seam_expand(float x[3], float y[3], float distance, float coeffs[9]) {
    return gl_seam_dilate(x, y, distance, coeffs);
}
// Evaluates `count` attributes of each vertex (at values + vertex * stride)
// at the moved vertices, perspective-correctly with weights (one a vertex;
// null: linearly).
void gl_seam_reinterpolate(const float coeffs[9], float* values, int stride, int count, const float* weights);
// New depths after a seam move: 1 / the blend of 1/SZ, clamped to 1..65535.
void gl_seam_depths(const float coeffs[9], float sz[3]);

// ---- projected oversize ----
// Clips a polygon of up to 9 vertices (X, Y, w, u, v, r, g, b with X, Y
// already multiplied by w) against w >= 1 and the four screen planes
// x >= left, x <= right, y >= top, y <= bottom; returns the vertices left.
int gl_pgxp_clip_polygon(const double in[][8], int n, double left, double right, double top, double bottom,
                         double out[][8]);

// ---- triangle log (`PSX_PGXP_TRI_LOG`) ----
void gl_pgxp_log_triangle(char kind, int depth_tested, int semi, int depths_valid, const float x[3],
                          const float y[3], const float sz[3]);

// Every setting, counter and the clear arm back to the start (tests); the
// triangle log is closed.
void gl_pgxp_reset();
