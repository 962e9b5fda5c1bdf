// The window-level decisions of the presentation: initial size, fullscreen
// switching with a requested refresh, the 2D renderer.
#include "shell/present/present_window.h"

#include "platform/host_window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// What leaving windowed mode remembers, to come back to it.
struct WindowedGeometry {
    int x = 0, y = 0, w = 0, h = 0;
    bool bordered = true;
    bool resizable = true;
    bool maximized = false;
    bool cursor_visible = true;
};

struct FullscreenState {
    int mode = 0;  // 0 windowed, 1 borderless desktop, 2 exclusive
    WindowedGeometry saved;
};

FullscreenState g;

// PS1_BRASKEL_REFRESH_HZ as a positive integer (0: none).
int requested_refresh() {
    const char* text = std::getenv("PS1_BRASKEL_REFRESH_HZ");
    if (!text || !*text) return 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // The whole text must be a number from 1 to 9999: "60" gives 60, while "60Hz", "0" and "10000"
    // give 0, which means no request.
    return end != text && *end == '\0' && v > 0 && v < 10000 ? static_cast<int>(v) : 0;
}

void remember_windowed(HostWindow* window) {
    WindowedGeometry& s = g.saved;
    // The flags are read before the restore below, which would clear the maximized one.
    const HostWindowFlags flags = host_get_window_flags(window);
    s.bordered = !(flags & HOST_WINDOW_BORDERLESS);
    s.maximized = (flags & HOST_WINDOW_MAXIMIZED) != 0;
    s.resizable = (flags & HOST_WINDOW_RESIZABLE) != 0;
    // A maximized window is restored, and the sync waits for it, so that the position and size
    // read next are the ones to return to and not the maximized ones.
    if (s.maximized) {
        host_restore_window(window);
        host_sync_window(window);
    }
    host_get_window_position(window, &s.x, &s.y);
    host_get_window_size(window, &s.w, &s.h);
    s.cursor_visible = host_cursor_visible();
}

// The exclusive mode at the desktop's size, at the requested refresh when
// the display has it within 0.6 Hz.
bool exclusive_mode(HostDisplayId display, HostDisplayMode* out) {
    HostDisplayMode desktop;
    if (!host_get_desktop_display_mode(display, &desktop)) return false;
    // `out` already holds a usable mode at the desktop's rate here, so a refused refresh request
    // below still ends in success.
    if (!host_get_closest_fullscreen_display_mode(display, desktop.w, desktop.h, desktop.refresh_rate, out))
        return false;
    const int hz = requested_refresh();
    if (hz <= 0) return true;
    HostDisplayMode wanted;
    // The closest mode may be far from the request, hence the second test: for 60 Hz, 59.94 is
    // accepted and 50 is not.
    if (host_get_closest_fullscreen_display_mode(display, desktop.w, desktop.h, static_cast<float>(hz), &wanted) &&
        std::fabs(wanted.refresh_rate - hz) <= 0.6f) {
        *out = wanted;
        std::printf("Tollhaven: requested refresh %d Hz accepted at %dx%d\n", hz, wanted.w, wanted.h);
    } else {
        std::printf("Tollhaven: refresh %d Hz unsupported at %dx%d; using desktop %.2f Hz\n", hz, desktop.w,
                    desktop.h, static_cast<double>(desktop.refresh_rate));
    }
    return true;
}

}  // namespace

void shell_window_size(int* width, int* height, int a, int b) {
    // An unusable aspect falls back to 4:3, which also keeps b and a from dividing by zero below.
    if (a <= 0 || b <= 0) a = 4, b = 3;
    const int requested = *width;
    int w = 0;
    HostRect usable;
    if (host_get_display_usable_bounds(host_get_primary_display(), &usable) && usable.w > 0) {
        if (requested <= 0) {
            if (usable.h <= 0) {
                w = std::max(640, a * 480 / b);
            } else {
                // Picks a whole multiple of 240 lines, at least 2, leaving room around the window.
                // At 4:3, a usable height of 1400 gives k = 3 and 960x720; 1040 gives k = 2 and
                // 640x480.
                int k = usable.h / 360;
                if (k < 3) k = 2;
                w = std::max(640, a * k * 240 / b);
            }
        } else {
            w = std::max(640, requested);
        }
        // Width is capped first, then derived from the height if the picture is still too tall. A
        // request of 1920 at 4:3 on 1920x1040 would need 1440 lines, so w becomes 4 * 1040 / 3 =
        // 1386 and the height 1039. This can go below the 640 minimum.
        if (usable.h > 0) {
            w = std::min(w, usable.w);
            if (usable.h < b * w / a) w = a * usable.h / b;
        }
    } else {
        w = requested <= 0 ? std::max(640, a * 480 / b) : std::max(640, requested);
    }
    *width = w;
    *height = b * w / a;
}

bool shell_fit_window_to_display(int* width, int* height) {
    HostRect usable;
    if (!host_get_display_usable_bounds(host_get_primary_display(), &usable) || usable.w <= 0 || usable.h <= 0)
        return false;
    if (*width <= usable.w && *height <= usable.h) return false;
    // The smaller of the two ratios, in integers: w / usable.w against h / usable.h.
    const long long w = *width, h = *height;
    // Cross-multiplying in 64 bits avoids both rounding and overflow. For 1600x1200 on 1280x1000,
    // 1600000 >= 1536000, so width is the tighter limit and the result is 1280x960.
    if (w * usable.h >= h * usable.w) {
        *height = static_cast<int>(std::max(1LL, h * usable.w / w));
        *width = usable.w;
    } else {
        *width = static_cast<int>(std::max(1LL, w * usable.h / h));
        *height = usable.h;
    }
    return true;
}

void present_reset_window_state() { g = FullscreenState{}; }

int present_fullscreen_mode() { return g.mode; }

int present_select_fullscreen_mode(HostWindow* window, int mode) {
    if (mode < 0 || mode >= 3 || !window) return -1;
    if (mode == g.mode) return 0;
    // Geometry is saved only when leaving windowed mode; going from borderless to exclusive keeps
    // the earlier record, since the window then has the desktop's geometry.
    if (g.mode == 0) remember_windowed(window);

    // Both display queries come before the first change to the window, so a failure here leaves it
    // as it was.
    const HostDisplayId display = host_get_display_for_window(window);
    HostRect bounds;
    HostDisplayMode exclusive;
    if (mode == 1 && !host_get_display_bounds(display, &bounds)) return -1;
    if (mode == 2 && !exclusive_mode(display, &exclusive)) return -1;

    // Every switch passes through the non-fullscreen state, and the sync lets it settle before
    // borders, size and position are set.
    if (!host_set_window_fullscreen(window, false)) return -1;
    if (!host_set_window_fullscreen_mode(window, mode == 2 ? &exclusive : nullptr)) return -1;
    host_restore_window(window);
    host_sync_window(window);

    if (mode == 1) {
        host_set_window_bordered(window, false);
        host_set_window_resizable(window, false);
        host_set_window_position(window, bounds.x, bounds.y);
        host_set_window_size(window, bounds.w, bounds.h);
        host_sync_window(window);
        g.mode = 1;
        host_hide_cursor();
        return 0;
    }
    // Exclusive mode also gets the saved windowed geometry back before entering fullscreen, which
    // undoes the borderless changes when coming from mode 1.
    const WindowedGeometry& s = g.saved;
    host_set_window_bordered(window, s.bordered);
    host_set_window_resizable(window, s.resizable);
    if (s.w > 0 && s.h > 0) host_set_window_size(window, s.w, s.h);
    host_set_window_position(window, s.x, s.y);
    if (mode == 2 && !host_set_window_fullscreen(window, true)) return -1;
    // Maximizing comes last, so the restored size and position stay the ones beneath the maximized
    // state.
    if (mode == 0 && s.maximized) host_maximize_window(window);
    g.mode = mode;
    if (mode == 0 && s.cursor_visible)
        host_show_cursor();
    else
        host_hide_cursor();
    return 0;
}

HostRenderer* present_create_renderer(HostWindow* window, int flags) {
    HostRenderer* renderer = host_create_renderer(window);
    // The result of the vsync call is not checked: a renderer without vsync is still returned.
    if (renderer && flags >= 2) host_set_render_vsync(renderer, 1);
    return renderer;
}
