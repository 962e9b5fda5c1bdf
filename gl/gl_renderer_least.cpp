// Least form of the renderer's remaining settings (post anti-aliasing and
// bloom are kept in gl/gl_options.cpp, the bezel by the compositor): they are
// taken and change nothing until the post-processing, dynamic-resolution and
// blending work replaces this file.
#include "gl/gl_renderer.h"

int post_shader(const char*) { return 0; }
int set_dynamic_resolution(int) { return 0; }
int set_interpolation(int, double, double, double, int) { return 0; }
void set_interpolation_source(int) {}
