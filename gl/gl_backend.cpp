#include "gl/gl_backend.h"

#include "gl/gl_internal.h"

// No render thread runs yet: the direct table is the table, unless the GL
// start-up on this machine failed.
const RendererBackendOps* gl_backend_ops() { return gl_start_failed ? nullptr : gl_direct_ops(); }
