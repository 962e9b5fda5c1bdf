// The mod session's hook and view state as the machine core asks it.
#pragma once

#include "kelvane/abi.h"

// A mod hook callback is running now.
bool mod_hook_active();
// Nonzero while mods run for the player's own view only.
int mod_own_view_only();

// The hook dispatch state, saved around an interrupt delivery and put back
// when the delivery is left: all zero means no hook is running.
struct ModHookContext {
    u32 hook_active;
    u32 own_view;
    const void* plugin_entry;  // the plug-in whose hook runs
    CpuContext* ctx;
    u64 reserved;
};
static_assert(sizeof(ModHookContext) == 32, "ModHookContext is 32 bytes");
void mod_hook_context_save(ModHookContext* out);
void mod_hook_context_restore(const ModHookContext* in);
