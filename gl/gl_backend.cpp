#include "gl/gl_backend.h"

#include "gl/gl_internal.h"
#include "gl/thread/gl_threaded.h"
#include "gl/thread/render_thread.h"

// The threaded table while the render thread owns the context, else the
// direct one; none when the GL start-up on this machine failed.
const RendererBackendOps* gl_backend_ops() {
    if (gl_start_failed) return nullptr;
    return render_threaded_mode() ? gl_threaded_ops() : gl_direct_ops();
}
