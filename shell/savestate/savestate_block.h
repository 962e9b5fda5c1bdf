// The title's save-state block (a mod may forbid save states in game mode).
#pragma once

void savestate_set_game_mode_block(int on);
