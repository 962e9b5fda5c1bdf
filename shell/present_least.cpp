// Least form of the frame presentation: no window and no presenter yet. The
// first-window work replaces this file.
#include "shell/present.h"

bool present_gl_active() { return false; }
void present_redraw_last_frame() {}
