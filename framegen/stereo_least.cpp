// Least form of stereo capture as the GL side of a render pass asks it:
// stereo pairs are not captured yet, so a stereo pass is never set up.
// Stereo capture replaces this file.
#include "gl/render_pass_gl.h"

int stereo_unavailable() { return 1; }
void stereo_stage_rect(int, int, int, int) {}
