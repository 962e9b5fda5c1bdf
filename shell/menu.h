// Hot keys and event routing, and the modal menu loops the frame step runs.
#pragma once

// Drains the host event queue and handles the keyboard hot keys and the
// F-key menus; false only when the frame must end here.
bool menu_handle_keys();
// The save-state menu's modal loop (runs while the menu is open).
void menu_savestate_loop();
bool menu_savestate_open();
// The fast-forward menu action (the gamepad's fast-forward toggle).
void menu_fast_forward();
