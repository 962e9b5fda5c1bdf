// The OpenGL renderer as the GPU sees it.
#pragma once

#include "kelvane/types.h"

struct RendererBackendOps;

// The threaded table while the render thread runs, else the direct one;
// null when OpenGL cannot be used.
const RendererBackendOps* gl_backend_ops();
int gl_vram_readable();
bool gl_wants_vertex_depth();
bool gl_projected_oversize_enabled();
// One triangle in homogeneous screen coordinates (X, Y, W, U, V, R, G, B per vertex).
void projected_oversize(const double records[3][8], u16 texpage, u16 clut_x, u16 clut_y,
                        int raw, int semi, int texture_correction);
void render_note_wide_triangle(int flag);
