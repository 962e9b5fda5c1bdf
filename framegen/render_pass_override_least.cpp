// Least form of the render-pass engine's override flag as the GL side reads
// it: nothing sets it. The engine replaces this file.
#include "gl/render_pass_gl.h"

int render_pass_override() { return 0; }
