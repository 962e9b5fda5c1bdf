// Least form of the GL renderer's answer to the GPU core's oversize
// recovery: projected oversize polygons are drawn through a native-wide
// surface, so the path stays off until those surfaces exist.
#include "gl/gl_backend.h"

bool gl_projected_oversize_enabled() { return false; }
