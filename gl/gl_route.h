// Draw routing: besides the VRAM target, a batch is drawn into the
// high-resolution windows its drawing area reaches (window mode keeps VRAM at
// 1x and the displayed columns at the full scale) and into the selected
// native-wide surface; fills, copies and CPU uploads reach the windows too.
#pragma once

#include "gl/gl_api.h"
#include "gl/hires_windows.h"
#include "kelvane/types.h"

// One surface a batch goes to after the VRAM target.
struct GlRouteTarget {
    GLuint framebuffer;
    s32 origin;   // the native column at the surface's left edge (negated x offset)
    s32 columns;  // native columns the surface holds
    s32 scale;
    s32 scissor[4];  // x, y, width, height in surface pixels
};
constexpr int GL_ROUTE_TARGETS_MAX = HIRES_WINDOWS_MAX + 1;

// The targets of a batch drawn now under the current drawing area; 0 when it
// goes to the VRAM target only.
int gl_route_targets(GlRouteTarget out[GL_ROUTE_TARGETS_MAX]);
// The selected native-wide surface as a target; false when none is drawn to.
bool gl_route_wide_target(GlRouteTarget* target);
// Binds a target (framebuffer, viewport, scissor) and points the raster
// programs' x mapping and sample alignment at it; `program` is left in use.
void gl_route_bind(const GlRouteTarget& target, GLuint program);
// The programs back to the VRAM target's mapping.
void gl_route_end();

// Draws the batch again into each of its targets; `draw` repeats the passes
// with the vertices still bound.
template <typename Draw>
void gl_route_batch(GLuint program, Draw draw) {
    GlRouteTarget targets[GL_ROUTE_TARGETS_MAX];
    const int n = gl_route_targets(targets);
    for (int i = 0; i < n; ++i) {
        gl_route_bind(targets[i], program);
        draw();
    }
    if (n) gl_route_end();
}

// While set, batches do not go to the native-wide surface (the full-width
// rectangle fills it itself).
void gl_route_suppress_wide(bool on);

// GL shutdown: the copy scratch goes.
void gl_route_release();

// Wide and window draws are made with their batch, so nothing waits in a
// queue; callers that must see every surface current still call this.
void gl_flush_wide_queue();

// The raster programs' sample alignment and x mapping for a surface at
// `scale` whose left edge is native column `origin` and which holds
// `columns` columns (1024 and origin 0: the VRAM target).
void gl_set_surface_uniforms(int scale, int origin, int columns);

// VRAM writes into the windows (window mode with windows only).
// Clears colour (alpha 0) and stencil over the rectangle's overlap.
void gl_clear_windows(int x, int y, int w, int h, float r, float g, float b);
inline void gl_fill_windows(int x, int y, int w, int h, float r, float g, float b) {
    gl_clear_windows(x, y, w, h, r, g, b);
}
// Draws a native rectangle of a 1x texture (the CPU pixels on their way up)
// into the windows, mask bits to the stencil as the upload does.
void gl_upload_windows(GLuint texture, int x, int y, int w, int h);
// One piece of a copy rectangle once it wraps at the VRAM edges: where it
// lies in VRAM and its offset inside the rectangle.
struct GlCopyPiece {
    int x, y, w, h, ox, oy;
};
// A VRAM copy at the windows' scale, after the VRAM target's: the rectangle
// (w x h) is gathered from its source pieces, from the windows for the
// columns they hold and from the 1x copy scratch (the rectangle at (0, 0))
// for the others, and drawn into the windows over its destination pieces.
void gl_copy_windows(const GlCopyPiece* src, int ns, const GlCopyPiece* dst, int nd, int w, int h,
                     bool right_to_left);
