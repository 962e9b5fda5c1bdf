// Least form of the software rasterizer's table: the null backend, which
// keeps VRAM readable but draws nothing. The rasterizer replaces this file.
#include "gpu/renderer.h"

const RendererBackendOps* sw_backend_ops() { return render_null_backend_ops(); }

// Weight sets the software rasterizer accepted; it keeps none yet.
int sw_vertex_w_count() { return 0; }
