// Least form of the OpenGL renderer's life: it never initialises, so every
// OpenGL request ends on the software backend. The GL work replaces this
// file.
#include "gl/gl_renderer.h"

int gl_renderer_init(HostWindow*) { return 0; }
void gl_renderer_shutdown() {}
void gl_set_post_aa(int, float) {}
void gl_load_postfx_preset() {}
