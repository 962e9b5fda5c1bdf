// The shell's presentation of finished frames as the rest of the shell asks
// it.
#pragma once

// Whether frames are presented through the OpenGL compositor.
bool present_gl_active();
// The software path's redraw of the last frame: clear to black, draw the
// present texture at its last rectangles, draw the overlays, present.
// Nothing without a software present renderer.
void present_redraw_last_frame();
