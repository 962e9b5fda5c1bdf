// The state of the keyboard bindings, shared by keybinds.cpp and
// keybinds_file.cpp.
#pragma once

#include "input/keybinds.h"

#include <string>

struct KeybindsState {
    KeyboardBinds primary[KEYBIND_PLAYERS];
    KeyboardBinds alternate[KEYBIND_PLAYERS];
    u8 latch[KEYBIND_PLAYERS][KEYBIND_LATCH_CODES];
    std::string path;  // keybinds.ini as recorded by the last load or save
};

KeybindsState& keybinds_state();
