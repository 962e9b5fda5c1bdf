// Reads back an area of the GPU surfaces as 15-bit VRAM pixels, queued behind
// the render thread's pending work.
#pragma once

#include "kelvane/types.h"

// 1 with w x h pixels in out (row-major), 0 when the read is refused.
int gl_fbo_peek_queued(int x, int y, int w, int h, u16* out);
