// The window-level decisions of the presentation: the initial window size,
// the switch between windowed, borderless and exclusive fullscreen with a
// requested refresh, and the SDL 2D renderer. Main thread only.
#pragma once

#include "kelvane/types.h"

struct HostWindow;
struct HostRenderer;

// The initial window size: `*width` in (0 or less: choose), both out, for
// the display aspect a:b, fitted to the primary display's usable area.
void shell_window_size(int* width, int* height, int aspect_w, int aspect_h);
// Shrinks a window size, keeping its proportions, so that it fits inside the
// primary display's usable area; true when it changed. Without a usable area
// the size stays.
bool shell_fit_window_to_display(int* width, int* height);
// Forgets the fullscreen switch's state (back to windowed).
void present_reset_window_state();
// Selects the fullscreen mode (0 windowed, 1 borderless desktop, 2
// exclusive); 0 on success (also when already current), -1 on failure.
int present_select_fullscreen_mode(HostWindow* window, int mode);
// The current fullscreen mode.
int present_fullscreen_mode();
// The 2D renderer (the render-driver hint decides); `flags` 2 or more turns
// its vsync on. Null on failure.
HostRenderer* present_create_renderer(HostWindow* window, int flags);
