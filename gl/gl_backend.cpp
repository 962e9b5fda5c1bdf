#include "gl/gl_backend.h"

#include "gl/gl_internal.h"

// No render thread runs yet: the direct table is the table.
const RendererBackendOps* gl_backend_ops() { return gl_direct_ops(); }
