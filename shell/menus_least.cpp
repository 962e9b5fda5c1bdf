// Least form of the in-game menus: choosers and messages are the host's
// message boxes; the display settings, the controller menu, the readouts,
// locked fast forward and the save-state actions open nothing yet. The menus
// work replaces this file.
#include "shell/menus.h"

#include "platform/host_window.h"
#include "shell/host_state.h"
#include "shell/present.h"

#include <vector>

namespace {
MenuObserver g_observer = nullptr;
void note(const char* menu) {
    if (g_observer) g_observer(menu);
}
}  // namespace

void menu_set_observer(MenuObserver observer) { g_observer = observer; }

int menu_message_box(const char* title, const char* text, const char* const* buttons, int count) {
    note(title);
    std::vector<HostMessageBoxButton> list;
    for (int i = 0; i < count; ++i) list.push_back({0, i, buttons[i]});
    const HostMessageBoxData data{HOST_MESSAGEBOX_INFORMATION | HOST_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT,
                                  shell_host().window, title, text, count, list.data()};
    int pressed = -1;
    if (!host_show_message_box(&data, &pressed)) return -1;
    return pressed;
}

void menu_info_box(const char* text) {
    note("info");
    host_show_simple_message_box(HOST_MESSAGEBOX_INFORMATION, "Kelvane", text, shell_host().window);
}

void menu_display_settings() { note("display settings"); }
void menu_controllers() { note("controllers"); }
void menu_fps_readout() { note("fps readout"); }
void menu_fast_forward() { note("fast forward"); }
void menu_savestate_action(int, bool save) { note(save ? "save slot" : "load slot"); }
void menu_redraw_frame() {
    note("redraw");
    present_redraw_last_frame();
}
