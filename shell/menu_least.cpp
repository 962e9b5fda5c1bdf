// Least form of the hot keys and menus: the event queue is pumped so the
// window stays alive, no key is handled and no menu opens. The hot-key and
// menu work replaces this file.
#include "shell/menu.h"

#include "platform/host_input.h"

bool menu_handle_keys() {
    host_pump_events();
    return true;
}
void menu_savestate_loop() {}
bool menu_savestate_open() { return false; }
void menu_fast_forward() {}
