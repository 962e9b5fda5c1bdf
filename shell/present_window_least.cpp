// Least form of the window and presenter calls of the bring-up: the default
// window size, no fullscreen, no refresh matching or cadence, and the 2D
// renderer, buffer and texture made as asked. The first-window work replaces
// this file.
#include "shell/present_window.h"

#include "platform/host_window.h"
#include "shell/host_state.h"

#include <new>

void shell_window_size(int window_width, int aspect_w, int aspect_h, int* w, int* h) {
    *w = window_width > 0 ? window_width : 960;
    *h = aspect_w > 0 ? *w * aspect_h / aspect_w : *w * 3 / 4;
}

void present_reset_window_state() {}

bool present_select_fullscreen_mode(HostWindow*, int) { return true; }

void pacing_match_host_refresh(HostWindow*) {}

int present_vsync_interval() { return 1; }

HostRenderer* present_create_renderer(HostWindow* window, int) { return host_create_renderer(window); }

bool present_alloc_buffer(size_t pixels) {
    try {
        shell_host().present_buffer.assign(pixels, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

HostTexture* present_create_texture(HostRenderer* renderer, int w, int h) {
    return host_create_texture(renderer, HOST_PIXELFORMAT_ARGB8888, HOST_TEXTUREACCESS_STREAMING, w, h);
}

void present_set_cadence() {}
