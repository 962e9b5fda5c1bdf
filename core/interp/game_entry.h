// Whether the game's entry point has been reached.
#pragma once

bool game_entry_reached();
void game_entry_set_reached(bool reached);
