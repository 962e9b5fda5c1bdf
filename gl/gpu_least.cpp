// Least forms of the GL renderer's GPU-side queries that belong to later
// work: precise depth and the projected oversize path are not used yet.
#include "gl/gl_backend.h"

bool gl_wants_vertex_depth() { return false; }
bool gl_projected_oversize_enabled() { return false; }
void projected_oversize(const double[3][8], u16, u16, u16, int, int, int) {}
