// Draw routing: besides the VRAM target, a batch is drawn into the
// high-resolution windows its drawing area reaches (window mode keeps VRAM at
// 1x and the displayed columns at the full scale) and into the selected
// native-wide surface; fills, copies and CPU uploads reach the windows too.
#pragma once

#include "gl/gl_api.h"
#include "gl/raster/hires_windows.h"
#include "kelvane/types.h"

#include <cstddef>

// One surface a batch goes to after the VRAM target.
struct GlRouteTarget {
    GLuint framebuffer;
    s32 origin;   // the native column at the surface's left edge (negated x offset)
    s32 columns;  // native columns the surface holds
    s32 scale;
    s32 scissor[4];  // x, y, width, height in surface pixels
    // The wide x stretch of the batch drawn (1, 0: none; negative: edges).
    float x_scale = 1.0f, x_centre = 0.0f;
};
constexpr int GL_ROUTE_TARGETS_MAX = HIRES_WINDOWS_MAX + 1;

// The targets of a batch drawn now under the current drawing area (the
// windows it reaches, then the native-wide surface); 0 when it goes to the
// VRAM target only. `windows` (may be null) tells how many are windows.
int gl_route_targets(GlRouteTarget out[GL_ROUTE_TARGETS_MAX], int* windows = nullptr);
// The selected native-wide surface as a target; false when none is drawn to.
bool gl_route_wide_target(GlRouteTarget* target);
// The wide class of the primitive being drawn (its vertex x coordinates xs): 0
// without a native-wide surface width or with wide classification off; 1
// (the backdrop stretch) while the game description's flat backdrop is on,
// unless `skip_backdrop` (the textured-triangle path sets it); otherwise, in
// HUD-tag mode, the class the per-primitive wide-path decision gave it. On
// the render thread the record's tag and the queued wide state answer.
// Outside HUD-tag mode (which nothing selects) the geometric class is left
// out: every other primitive is of class 0 and the vertices are not read.
int gl_wide_class(const float* xs, int count, int skip_backdrop);
// The stretch of wide class `wide_class` on the selected native-wide surface
// into `target` (scale 1 and centre 0 for class 0).
void gl_wide_stretch(GlRouteTarget* target, int wide_class);
// Binds a target (framebuffer, viewport, scissor) and points the raster
// programs' x mapping and sample alignment at it; `program` is left in use.
void gl_route_bind(const GlRouteTarget& target, GLuint program);
// The programs back to the VRAM target's mapping.
void gl_route_end();

// The wide queue: a batch's window and native-wide draws wait here after its
// VRAM-target draw and are replayed in submission order, every window's
// entries first, then the native-wide ones, when something must see those
// surfaces (gl_flush_wide_queue). Grouping the draws by surface spares the
// driver a framebuffer switch per batch.
struct WideQueueEntry {
    u8 kind;        // 1 textured, 2 flat
    u8 blend;       // the blend code or mode; bit 7 set: opaque
    u8 mask_set, mask_check;
    GLuint textures[3];  // a textured entry's units 0, 1, 2
    s32 draw[4];         // the drawing area (left, top, right, bottom) when queued
    size_t offset;       // its vertices in the float store
    s32 count, floats_per_vertex;
    // The native-wide draw: wide.framebuffer 0 means the windows only; its
    // x offset is -wide.origin, its scissor wide.scissor.
    GlRouteTarget wide;
    float x_scale, x_centre;  // the wide x stretch (1, 0: none)
    u8 depth_mode;
    s8 three_d;  // the batch's 3D flag for the glow mask
    u8 filtered;  // a textured entry drawn with the filtering program
};
// Queues a copy of a batch's vertices with the drawing area and the mask
// check in effect; null when the queue cannot grow (it is drained then).
WideQueueEntry* gl_wide_queue_push(int kind, const float* vertices, int count, int floats_per_vertex);
// The entry's native-wide fields from the selected surface and wide window.
void gl_wide_queue_set_wide(WideQueueEntry* entry, int wide_class);
// Draws one entry into the bound surface (gl_raster.cpp).
void gl_wide_queue_replay_entry(const WideQueueEntry& entry, const float* vertices);
// Leaves the GL state as the batches found it: no blending, stencil or
// scissor, no vertex array, program or framebuffer bound (gl_raster.cpp).
void gl_raster_reset_state();
struct GlWideQueueStats {
    u64 pushes = 0, drains = 0;
};
GlWideQueueStats gl_wide_queue_stats();

// Whether the batch's draws into `targets` (n of them, `windows` windows
// first) wait in the queue: always in window mode with windows, else the
// native-wide draw unless PSX_GL_WIDE_QUEUE begins with "0" (read once a
// renderer start).
bool gl_route_queues(int n, int windows);
// Grows the native-wide surface's dirty union by a batch's vertices (not
// while mask check is on: such a batch keeps the stencil itself).
void gl_route_note_wide(const GlRouteTarget& wide, const float* vertices, int count, int floats_per_vertex);

// After a batch's VRAM-target draw: its draws into its other targets, queued
// (`fill` completes the entry) or made now (`draw` repeats the passes with
// the vertices still bound). When the queue cannot grow every draw is made
// now.
template <typename Draw, typename Fill>
void gl_route_batch(GLuint program, Draw draw, int kind, const float* vertices, int count, int floats_per_vertex,
                    int wide_class, Fill fill) {
    GlRouteTarget targets[GL_ROUTE_TARGETS_MAX];
    int windows = 0;
    const int n = gl_route_targets(targets, &windows);
    if (!n) return;
    if (n > windows) {
        gl_wide_stretch(&targets[n - 1], wide_class);
        gl_route_note_wide(targets[n - 1], vertices, count, floats_per_vertex);
    }
    if (gl_route_queues(n, windows)) {
        if (WideQueueEntry* e = gl_wide_queue_push(kind, vertices, count, floats_per_vertex)) {
            fill(*e);
            if (n > windows) gl_wide_queue_set_wide(e, wide_class);
            return;
        }
    }
    for (int i = 0; i < n; ++i) {
        gl_route_bind(targets[i], program);
        draw();
    }
    gl_route_end();
}

// While set, batches do not go to the native-wide surface (the full-width
// rectangle fills it itself).
void gl_route_suppress_wide(bool on);

// GL shutdown: the copy scratch goes.
void gl_route_release();

// Replays the wide queue (windows, then native-wide surfaces) and empties it.
void gl_flush_wide_queue();
// Forgets the queued draws (their surfaces are going).
void gl_wide_queue_discard();

// The raster programs' sample alignment and x mapping for a surface at
// `scale` whose left edge is native column `origin` and which holds
// `columns` columns (1024 and origin 0: the VRAM target).
void gl_set_surface_uniforms(int scale, int origin, int columns, float x_scale = 1.0f, float x_centre = 0.0f);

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
