// The plug-in registry: native plug-ins built into the program, by id, with
// their callbacks and their hooks into guest execution. Registration refuses
// bad or repeated input with false and nothing else; the registry never runs a
// hook. Registration happens at start-up (static initialisers); queries and
// calls come from the emulation thread.
#pragma once

#include <string>
#include <vector>

#include "kelvane/abi.h"

namespace KelvaneV4 {

using ModPluginCallback = void (*)();
using ModHookCallback = void (*)(CpuContext* ctx, u32 address);
// Non-zero: the hook handled the call.
using ModReplaceHookCallback = int (*)(CpuContext* ctx, u32 address);

// A hook at a guest function entry: exactly one of pre and replace is set.
struct ModEntryHook {
    u32 address = 0;  // as registered, segment bits included
    ModHookCallback pre = nullptr;
    ModReplaceHookCallback replace = nullptr;
};

// A guest address the plug-in serves (physical, 0x0F000000..0x0FFFFFFC).
struct ModAddressHook {
    u32 address = 0;
    ModHookCallback callback = nullptr;
};

// A hook at one guest instruction (physical, word aligned, below 8 MiB).
struct ModInstructionHook {
    u32 address = 0;
    u32 word = 0;  // the instruction the plug-in expects there
    ModHookCallback callback = nullptr;
};

struct ModPluginEntry {
    ModPluginCallback restore = nullptr;
    ModPluginCallback activate = nullptr;
    ModPluginCallback frame = nullptr;
    std::vector<ModEntryHook> entry_hooks;
    std::vector<ModAddressHook> address_hooks;
    std::vector<ModInstructionHook> instruction_hooks;
};

// Callbacks: the first registration of each wins; a null callback or an
// invalid id is refused.
bool mod_plugin_id_set_activate(const std::string& id, ModPluginCallback callback);
bool mod_plugin_id_set_frame(const std::string& id, ModPluginCallback callback);
bool mod_plugin_id_set_restore(const std::string& id, ModPluginCallback callback);

// Entry hooks: refused at address 0 or where the plug-in already hooks the
// same low 29 address bits (pre and replace alike).
bool mod_plugin_id_add_pre_hook(const std::string& id, u32 address, ModHookCallback callback);
bool mod_plugin_id_add_replace_hook(const std::string& id, u32 address, ModReplaceHookCallback callback);
// Address hooks: a word in the physical window 0x0F000000..0x0FFFFFFF through
// any segment up to KSEG1; each physical address once in the whole registry.
bool mod_plugin_id_add_address_hook(const std::string& id, u32 address, ModHookCallback callback);
// Instruction hooks: a word below physical 8 MiB through any segment up to
// KSEG1; each physical address once per plug-in.
bool mod_plugin_id_add_instruction_hook(const std::string& id, u32 address, u32 word, ModHookCallback callback);

// Entry points for plug-ins that register through plain functions: a null id
// text is refused.
bool mod_plugin_on_activate(const char* id, ModPluginCallback callback);
bool mod_plugin_on_frame(const char* id, ModPluginCallback callback);
bool mod_plugin_on_restore(const char* id, ModPluginCallback callback);

// Queries: none creates an entry; an unknown id has nothing registered.
bool mod_plugin_has_handlers(const std::string& id);
// Ids, ascending, that have an activation or per-frame callback, an entry
// hook or an address hook (a restore callback or instruction hooks alone do
// not list an id).
std::vector<std::string> mod_plugin_registered_ids();
std::vector<ModEntryHook> mod_plugin_collect_entry_hooks(const std::string& id);
std::vector<ModAddressHook> mod_plugin_collect_address_hooks(const std::string& id);
std::vector<ModInstructionHook> mod_plugin_collect_instruction_hooks(const std::string& id);

// Run the id's callback when it has one.
void mod_plugin_call_activate(const std::string& id);
void mod_plugin_call_frame(const std::string& id);
void mod_plugin_call_restore(const std::string& id);

// Empties the registry.
void mod_plugin_registry_clear();
// Test support: forgets one id and everything registered under it.
void mod_plugin_unregister(const std::string& id);

}  // namespace KelvaneV4
