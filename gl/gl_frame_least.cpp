// Least form of the renderer's per-frame services: they answer as if the
// OpenGL backend never started (no render thread, no present stage). The renderer
// work replaces this file.
#include "gl/gl_frame.h"

int render_thread_start(int) { return 0; }
void render_thread_frame_end() {}
void present_thread_configure(bool, int) {}
