// Hot keys and event routing, and the save-state menu's modal loop the frame
// step runs. Main thread only.
#pragma once

#include "shell/menus/menus.h"

#include <string>

// Drains the host event queue: the mouse policy, controller hot-plug, the
// window close (orderly shutdown, exit 0), the F-key menus and the host key
// map. Returns true (false is reserved for a frame that must end here).
bool menu_handle_keys();
// The save-state menu's modal loop: runs until the menu is closed.
void menu_savestate_loop();
bool menu_savestate_open();
int menu_savestate_slot();
// An accepted slot request closes the menu (no message).
void menu_savestate_close_after_request();
// The gamepad's save-state hot key: opens the menu (waiting for the hot key's
// release) or closes it.
void menu_savestate_toggle_by_gamepad();
// The settings file the diagnostics and settings messages name.
void menu_set_settings_path(const std::string& path);
// Tests: the menu state back to its start.
void menu_reset_for_tests();
