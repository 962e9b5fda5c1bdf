// The mod session's hook and view state as the machine core asks it.
#pragma once

#include "kelvane/abi.h"

// A mod hook callback is running now.
bool mod_hook_active();
// Nonzero while mods run for the player's own view only.
int mod_own_view_only();

// The hook dispatch state, saved around an interrupt delivery, a render pass
// or a guest entry and put back when it is left: all zero means no hook is
// running.
struct ModHookContext {
    u32 depth;           // function-entry callbacks running now
    u32 skip_requested;  // a pre callback asked to skip the guest function
    const void* plugin;  // the plan plug-in whose callback runs, or null
    CpuContext* ctx;     // the CPU context the callback was given, or null
    u64 reserved;
};
static_assert(sizeof(ModHookContext) == 32, "ModHookContext is 32 bytes");
void mod_hook_context_save(ModHookContext* out);
void mod_hook_context_restore(const ModHookContext* in);

// ---- Guarded guest access for plug-in code ---------------------------------

// Whether a write by the code running now must be dropped (own-view mode).
bool mod_view_writes_suppressed();
u32 mod_view_read8(u32 address);
u32 mod_view_read16(u32 address);
u32 mod_view_read32(u32 address);
// Reads straight from guest memory (0 where nothing is mapped); the shadow
// CPU context's read callbacks.
u32 mod_shadow_read8(u32 address);
u32 mod_shadow_read16(u32 address);
u32 mod_shadow_read32(u32 address);
void mod_view_write8(u32 address, u32 value);
void mod_view_write16(u32 address, u32 value);
void mod_view_write32(u32 address, u32 value);
// A word of code: written, then its code page marked dirty.
void mod_view_write32_code(u32 address, u32 value);
// Guest memory of the mod arenas (1 MiB high arena, 8 MiB extension arena);
// 0 when refused.
u32 mod_alloc_high(u32 length, u32 alignment);
u32 mod_alloc_ext(u32 length, u32 alignment);
// Own-view mode is on and the active plan has plug-ins.
bool mod_own_view_plugins_active();
// Own-view mode is on and a plan plug-in takes input.
bool mod_own_view_claims_input();
