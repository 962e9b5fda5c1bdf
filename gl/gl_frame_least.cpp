// Least form of the renderer's per-frame services: they answer as if the
// OpenGL backend never started (no render thread, no present stage, dynamic
// resolution off at level 1). The renderer work replaces this file.
#include "gl/gl_frame.h"

int render_thread_start(int) { return 0; }
void render_thread_frame_end() {}
void present_thread_configure(bool, int) {}

void dynres_stats(DynresStats* out) {
    if (out) *out = DynresStats{};
}
int dynres_set_level(int) { return 0; }
int dynres_controller_force(int) { return -1; }
void dynres_ema_update(double, double) {}
