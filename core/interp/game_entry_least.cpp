// Least form of the game-entry state: a flag. The function-entry trace work
// replaces this file.
#include "core/interp/game_entry.h"

namespace {
bool g_reached = false;
}

bool game_entry_reached() { return g_reached; }
void game_entry_set_reached(bool reached) { g_reached = reached; }
