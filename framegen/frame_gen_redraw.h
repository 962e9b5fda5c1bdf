// The redraw of recorded frames and the in-between drawing's shared GL steps.
#pragma once

#include "framegen/frame_gen_types.h"
#include "gl/gl_api.h"
#include "kelvane/types.h"

// Draws the base record's commands at `phase` into the surface that stands in
// for the VRAM surface; `other` may be null. `wide_target` is the generated
// native-wide framebuffer (0 when the in-between is not native-wide).
void frame_gen_rerender(const FrameGenRecordedFrame* other, const FrameGenRecordedFrame* base, double phase,
                        u32 wide_target);
// 1 when every vertex of projection `index` moves by itself and, for one of
// them at least, against its view's camera by more than (|Z| + 1) x 0.04.
int frame_gen_moves_independently(const FrameGenProjectionList* base, u32 index);

// Clears a generated-frame surface (colour transparent black, depth 1,
// stencil 0); the next two cost samples are warm-up.
void frame_gen_clear_surface(GLuint framebuffer);
// Copies a colour rectangle between framebuffers with nearest filtering.
void frame_gen_blit_rect(GLuint source, GLuint destination, int sx, int sy, int dx, int dy, int w, int h);
// Draws the queued untextured batch.
void frame_gen_flush_flat_batch();
// Writes the 27 rasterizer state words back (the wide-buffer-selected word
// from `wide_mode`) and clears the pending precise-vertex, perspective and
// precise-depth flags.
void frame_gen_restore_state(const s32 state[27], int wide_mode);
