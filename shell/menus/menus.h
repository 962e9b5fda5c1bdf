// The in-game menus the hot keys open: chains of native message boxes over
// the game window (display settings, controllers), the fast-forward lock,
// the frame-rate readout, the save-state slot action and the frame redraw of
// the modal menu loops. Every change is written into the port settings and
// saved at once. Main thread only; a menu blocks until it is closed.
#pragma once

#include "kelvane/types.h"

// The screen mode last chosen (0 windowed, 1 borderless, 2 exclusive);
// start-up sets it from the settings, the fullscreen hot key reads it.
extern int shell_screen_mode;

// An information box with these buttons (ids 0..count-1) over the game
// window: the pressed button's index, -1 when closed or not shown.
int menu_message_box(const char* title, const char* text, const char* const* buttons, int count);
// The "Tollhaven" box with one "OK" button.
void menu_info_box(const char* text);
// Saves the port settings: on success, with `confirm`, the "Saved. ..." box;
// on failure always the "Could not save settings. ..." box. Returns success.
bool menu_save_port_settings(bool confirm);

void menu_display_settings();
void menu_controllers();
// Flips the fast-forward lock, with its message.
void menu_fast_forward();
// Flips the frame-rate readout, with its message.
void menu_fps_readout();
// Loads (save false) or saves the slot selected in the save-state menu.
void menu_savestate_action(int slot, bool save);
// Shows the last frame again with the OSD (between polls of a menu).
void menu_redraw_frame();
// What the rewind overlay's navigation sampler found held.
struct MenuNavigation {
    bool left, right, confirm, back;
};
// Samples the rewind overlay's navigation keys (the overlay never opens).
void rewind_menu_input(u32 now_ms);

// Tests: every menu that opens is also named to `observer` (null: none).
using MenuObserver = void (*)(const char* menu);
void menu_set_observer(MenuObserver observer);
void menu_note(const char* menu);
