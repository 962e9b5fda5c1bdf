// Least form until the OpenGL renderer exists: every read is refused, so
// callers copy the emulated VRAM.
#include "gl/gl_peek.h"

int gl_fbo_peek_queued(int, int, int, int, u16*) { return 0; }
