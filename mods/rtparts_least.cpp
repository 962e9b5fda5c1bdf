// Least form of the mod session's hook and view state: no hook callback runs
// (the saved hook context is all zero) and mods never run for the player's
// own view only. The mod session work
// replaces this file.
#include "mods/mod_view.h"

bool mod_hook_active() { return false; }
int mod_own_view_only() { return 0; }
void mod_hook_context_save(ModHookContext* out) {
    if (out) *out = ModHookContext{};
}
void mod_hook_context_restore(const ModHookContext*) {}
