// The window, pacing and presenter calls the host bring-up makes. The first
// window's work fills them in; until then they succeed and draw nothing.
#pragma once

#include "kelvane/types.h"

#include <cstddef>

struct HostWindow;
struct HostRenderer;
struct HostTexture;

// The window's initial size for a window width from the settings (0: the
// default) and the display aspect.
void shell_window_size(int window_width, int aspect_w, int aspect_h, int* w, int* h);
// Forgets the presenter's per-window state (sizes, last frame).
void present_reset_window_state();
// Selects the fullscreen mode (0 windowed, 1 desktop, 2 exclusive); false
// with the host's error when it fails.
bool present_select_fullscreen_mode(HostWindow* window, int mode);
// Matches the pacing to the host's refresh.
void pacing_match_host_refresh(HostWindow* window);
// The swap interval the settings choose.
int present_vsync_interval();
// The 2D renderer: `flags` 3 asks for vsync, 1 for none; null on failure.
HostRenderer* present_create_renderer(HostWindow* window, int flags);
// The CPU present buffer of `pixels` pixels; false when it cannot be had.
bool present_alloc_buffer(std::size_t pixels);
// The streaming present texture; null on failure.
HostTexture* present_create_texture(HostRenderer* renderer, int w, int h);
// Chooses and logs the present cadence.
void present_set_cadence();
