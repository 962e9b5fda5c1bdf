// Least form of the renderer's remaining setting (post-processing is
// gl/postfx.cpp's, blending gl/blend_settings.cpp's, the bezel the
// compositor's): dynamic resolution is taken and changes nothing until its
// work replaces this file.
#include "gl/gl_renderer.h"

int set_dynamic_resolution(int) { return 0; }
