// Least form of the present-thread slot redirect: no present thread runs
// yet, so every bind goes straight to the driver. The render-thread work
// replaces this file.
#include "gl/gl_api.h"

void APIENTRY present_bind_framebuffer(GLenum target, GLuint framebuffer) {
    gl_real_bind_framebuffer(target, framebuffer);
}
