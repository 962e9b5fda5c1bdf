// Least form of the OpenGL renderer as the GPU sees it: unavailable.
#include "gl/gl_backend.h"

const RendererBackendOps* gl_backend_ops() { return nullptr; }
int gl_vram_readable() { return 0; }
bool gl_wants_vertex_depth() { return false; }
bool gl_projected_oversize_enabled() { return false; }
void projected_oversize(const double[3][8], u16, u16, u16, int, int, int) {}
void render_note_wide_triangle(int) {}
