// The game module's address test, and the least form of its entry lookup: no
// game is compiled in yet, so no entry exists. The game-unit work replaces the
// entry functions.
#include "compiled/game_module.h"

extern "C" {
int game_module_contains(u32 address) { return ((address & 0x1FFFF000u) - 0x10000u) < 0x51000u; }
int game_module_entry_valid(u32) { return 0; }
int game_module_has_entry(u32) { return 0; }
int game_module_dispatch(CpuContext*, u32) { return 0; }
}
