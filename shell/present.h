// The shell's presentation of finished frames as the rest of the shell asks
// it.
#pragma once

// Whether frames are presented through the OpenGL compositor.
bool present_gl_active();
// The software path's redraw of the last frame: clear to black, draw the
// present texture at its last rectangles, draw the overlays, present.
// Nothing without a software present renderer.
void present_redraw_last_frame();

// Presents the finished frame; false when the present path chose not to.
bool present_frame();
// After a load: the next frame is presented even if nothing changed (the
// blank-frame-shown flag cleared, the redraw flag set).
void present_request_redraw();
// The movie-blanking countdown's view of the last frame: 24-bit or not.
void present_set_last_24bit(bool on);
