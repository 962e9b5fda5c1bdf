// Least form of the frame presentation: no window and no presenter yet. The
// first-window work replaces this file.
#include "shell/present.h"

bool present_gl_active() { return false; }
void present_redraw_last_frame() {}
bool present_frame() { return true; }
void present_request_redraw() {}
void present_set_last_24bit(bool) {}
