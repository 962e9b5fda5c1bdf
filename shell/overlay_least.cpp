// Least form of the overlays: messages are not drawn, and only the title's
// rewind block is kept. The overlay work replaces this file.
#include "shell/overlay.h"

#include <algorithm>
#include <cstdio>

namespace {
OsdToastObserver g_toast_observer = nullptr;
int g_rewind_blocked = 0;
int g_volume = 100;
}

void osd_show_toast(const char* text, u32 duration_ms) {
    if (g_toast_observer) g_toast_observer(text, duration_ms);
}

void osd_set_toast_observer(OsdToastObserver observer) { g_toast_observer = observer; }

int rewind_title_blocked() { return g_rewind_blocked; }
int rewind_set_title_blocked(int flag) { return g_rewind_blocked = flag != 0; }

void savestate_menu_invalidate() {}
void savestate_menu_set(int, int) {}
int rewind_open() { return 0; }
void rewind_frame() {}
void osd_tick(u64) {}
void osd_present(HostRenderer*) {}
// The master volume in percent, with the change shown as a message.
void audio_adjust_volume(int delta) {
    g_volume = std::clamp(g_volume + delta, 0, 100);
    char text[32];
    std::snprintf(text, sizeof text, "Volume %d%%", g_volume);
    osd_show_toast(text, 1000);
}
