// The in-game menus the hot keys open (game settings, display settings,
// controllers, messages, the save-state actions and the readouts). Main
// thread only; a menu blocks until it is closed.
#pragma once

#include "kelvane/types.h"

// A chooser: the pressed button's index, -1 when closed without a choice.
int menu_message_box(const char* title, const char* text, const char* const* buttons, int count);
// A message with one button.
void menu_info_box(const char* text);
// The display settings and the controller and button-mapping menus.
void menu_display_settings();
void menu_controllers();
// Toggles the frames-per-second readout, and locked fast forward.
void menu_fps_readout();
void menu_fast_forward();
// Loads (save false) or saves the save-state slot chosen in the menu.
void menu_savestate_action(int slot, bool save);
// Redraws the last frame with the overlays (while a menu holds the guest).
void menu_redraw_frame();

// Tests: every menu that opens is also named to `observer` (null: none).
using MenuObserver = void (*)(const char* menu);
void menu_set_observer(MenuObserver observer);
