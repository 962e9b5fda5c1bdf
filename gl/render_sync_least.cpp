// Least form of the render thread's named sync point: the renderer runs on
// the emulation thread, so nothing is ever queued and there is nothing to
// wait for. The render-thread work replaces this file.
#include "gl/render_sync.h"

void render_sync_point_named(const char*) {}
