/*
 * Fills the gl table by looking each entry point up by name, then puts the present stage's hook in
 * the framebuffer bind slot; clearing empties both again.
 */
#include "gl/gl_api.h"

#include "platform/host_window.h"

GlApi gl{};
PFNGLBINDFRAMEBUFFERPROC gl_real_bind_framebuffer = nullptr;

const char* gl_api_load() {
    const char* missing = nullptr;
// A missing required entry point does not stop the loading: the first name is kept and the rest
// are still looked up.
#define KELVANE_GL_LOAD(name, stem, required)                                                \
    gl.name = reinterpret_cast<PFNGL##stem##PROC>(host_gl_get_proc_address("gl" #name));    \
    if (required && !gl.name && !missing) missing = "gl" #name;
    KELVANE_GL_ENTRY_POINTS(KELVANE_GL_LOAD)
#undef KELVANE_GL_LOAD
    if (gl.BindFramebuffer && gl.BindFramebuffer != present_bind_framebuffer) {
        // Must come before the slot is overwritten, or the driver's pointer would be lost.
        gl_real_bind_framebuffer = gl.BindFramebuffer;
        gl.BindFramebuffer = present_bind_framebuffer;
    }
    return missing;
}

void gl_api_clear() {
    gl = GlApi{};
    gl_real_bind_framebuffer = nullptr;
}
