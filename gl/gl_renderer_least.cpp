// Least form of the present stage's settings (post anti-aliasing and bloom
// are kept in gl/gl_options.cpp): they are taken and change nothing until
// the post-processing, bezel, dynamic-resolution and blending
// work replaces this file.
#include "gl/gl_renderer.h"

int post_shader(const char*) { return 0; }
int set_bezel(const u8*, int, int) { return 0; }
int set_dynamic_resolution(int) { return 0; }
int set_interpolation(int, double, double, double, int) { return 0; }
void set_interpolation_source(int) {}
