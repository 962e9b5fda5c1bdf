// State shared by the render thread's files: threaded mode with its VRAM
// buffers on the emulation side, and the executor's frame cost measurement.
#pragma once

#include "kelvane/types.h"

// Frame cost measurement on the render thread.
void render_timing_open_frame();
void render_timing_close_frame();
// A frame that spans a context hand-over is not measured.
void render_timing_mark_overflow();
int render_timing_frame_open();
// The frame's measurement stops while frame generation draws an in-between
// and goes on after it (nothing when no frame is measured).
void render_timing_suspend();
void render_timing_resume();
// Whether frame cost measurement runs (the resolution controller asked).
int render_timing_wanted();
// Back to the start values (threaded start).
void render_execute_reset();
