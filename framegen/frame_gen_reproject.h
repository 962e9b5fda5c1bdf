// Depth reprojection: the newer real frame's pixels moved by the camera
// motion at the in-between's phase.
#pragma once

#include "framegen/frame_gen_types.h"
#include "kelvane/types.h"

// 1 when the three reprojection programs exist (built once); a failure
// switches the method to "redraw".
int frame_gen_build_programs();
// 1 when `target` holds the reprojected in-between; 0 when the caller must
// copy the newer frame and redraw instead.
int frame_gen_reproject(const FrameGenRecordedFrame* base, const FrameGenRecordedFrame* other, double phase,
                        u32 target, int x0, int row0, int width, int rows, float margin, int scale);
// The moving-untracked flags of the last reprojection's base projections
// (null when none), and their count.
const u8* frame_gen_moving_flags(u32* count);
// Zeroes A's flags, then flags each of A's small (48 x 48 pixels at most)
// untracked projections that moves towards its partner in B (may be null).
void frame_gen_mark_moving_untracked(const FrameGenProjectionList* a, const FrameGenProjectionList* b,
                                     float tolerance, u8* flags);
// Appends the two triangles of the quad (x0, y0)-(x1, y1) to the splat
// geometry; 1, or 0 when it cannot grow. *count becomes the vertex count.
int frame_gen_push_quad(u64* count, float x0, float y0, float x1, float y1);
