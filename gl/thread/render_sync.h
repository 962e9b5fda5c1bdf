// Named render-thread sync points: the emulation thread waits until the
// render thread has run everything queued so far, under a label that names
// the waiter in the render thread's diagnostics.
#pragma once

void render_sync_point_named(const char* label);
