// Least form of the save-state block: nothing to block yet. The save-state
// slot work replaces this file.
#include "shell/savestate_block.h"

void savestate_set_game_mode_block(int) {}
