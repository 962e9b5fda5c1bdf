// The mod session's hook and view state as the machine core asks it.
#pragma once

// A mod hook callback is running now.
bool mod_hook_active();
// Nonzero while mods run for the player's own view only.
int mod_own_view_only();
