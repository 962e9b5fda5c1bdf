// Least form of the software rasterizer's table: the null backend, which
// keeps VRAM readable but draws nothing. The rasterizer replaces this file.
#include "gpu/renderer.h"

const RendererBackendOps* sw_backend_ops() { return render_null_backend_ops(); }
