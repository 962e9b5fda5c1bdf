/*
 * Keeps one process-wide map from plug-in id to its callbacks and hooks. Registration checks the
 * arguments first and creates the entry only then, so a refused call leaves no empty entry behind.
 * Queries look an id up without creating it and hand out copies of the hook lists, while the call
 * functions run a stored callback. The map has no lock, so registration must not overlap with
 * queries or calls on another thread.
 */
#include "mods/plugin_registry.h"

#include <map>

#include "mods/package_rules.h"

namespace KelvaneV4 {

// The built-in features register from static initialisers in a file nothing
// else refers to; this reference keeps that file in every program that links
// the registry.
extern const int mod_builtin_plugins_linked;
// Nothing reads this pointer, so without the attribute the compiler could drop it and the
// reference with it.
[[gnu::used]] static const int* const keep_builtin_plugins = &mod_builtin_plugins_linked;

namespace {

// Drops the top three address bits, so 0x80010000 and 0xA0010000 count as the same entry.
constexpr u32 ENTRY_ADDRESS_BITS = 0x1FFFFFFF;
constexpr u32 PHYSICAL_MASK = 0x1FFFFFFF;
constexpr u32 KSEG1_END = 0xBFFFFFFF;
constexpr u32 ADDRESS_WINDOW_FIRST = 0x0F000000;
constexpr u32 ADDRESS_WINDOW_LAST = 0x0FFFFFFF;
// Clears the segment bits and the two low bits, leaving a physical word address.
constexpr u32 INSTRUCTION_MASK = 0x1FFFFFFC;
constexpr u32 MAIN_RAM_END = 0x00800000;

// Byte-wise id order; built on first use, so registrations from static
// initialisers in any file find it, and torn down at exit.
std::map<std::string, ModPluginEntry>& registry() {
    static std::map<std::string, ModPluginEntry> entries;
    return entries;
}

// The pointer stays good until the entry is erased or the registry cleared; adding other ids does
// not move map nodes.
const ModPluginEntry* find_entry(const std::string& id) {
    const auto& r = registry();
    const auto it = r.find(id);
    return it == r.end() ? nullptr : &it->second;
}

// The id's entry, created empty when missing; only after every argument check.
ModPluginEntry& mod_plugin_entry(const std::string& id) { return registry()[id]; }

// One body for the three callback kinds, with the member pointer choosing the slot. A filled slot
// is never overwritten, so a second registration returns false even with the same function.
bool set_callback(const std::string& id, ModPluginCallback callback, ModPluginCallback ModPluginEntry::*field) {
    if (!valid_mod_id(id) || !callback) return false;
    ModPluginEntry& entry = mod_plugin_entry(id);
    if (entry.*field) return false;
    entry.*field = callback;
    return true;
}

// The address is stored as given, segment bits included; only the comparison ignores them. Other
// plug-ins may hook the same address, because only this entry's list is searched.
bool add_entry_hook(const std::string& id, const ModEntryHook& hook) {
    if (!valid_mod_id(id) || (!hook.pre && !hook.replace) || hook.address == 0) return false;
    ModPluginEntry& entry = mod_plugin_entry(id);
    for (const ModEntryHook& h : entry.entry_hooks)
        if (((h.address ^ hook.address) & ENTRY_ADDRESS_BITS) == 0) return false;
    entry.entry_hooks.push_back(hook);
    return true;
}

bool on_callback(const char* id, ModPluginCallback callback, bool (*set)(const std::string&, ModPluginCallback)) {
    // The null test must come first, since building a std::string from a null pointer is
    // undefined.
    return id && set(std::string(id), callback);
}

// Returns a copy, so later registrations do not change a list the caller already holds.
template <typename T>
std::vector<T> collect(const std::string& id, std::vector<T> ModPluginEntry::*list) {
    const ModPluginEntry* entry = find_entry(id);
    return entry ? entry->*list : std::vector<T>{};
}

// An unknown id or an empty slot is passed over silently.
void call(const std::string& id, ModPluginCallback ModPluginEntry::*field) {
    const ModPluginEntry* entry = find_entry(id);
    if (entry && entry->*field) (entry->*field)();
}

}  // namespace

bool mod_plugin_id_set_activate(const std::string& id, ModPluginCallback callback) {
    return set_callback(id, callback, &ModPluginEntry::activate);
}
bool mod_plugin_id_set_frame(const std::string& id, ModPluginCallback callback) {
    return set_callback(id, callback, &ModPluginEntry::frame);
}
bool mod_plugin_id_set_restore(const std::string& id, ModPluginCallback callback) {
    return set_callback(id, callback, &ModPluginEntry::restore);
}

bool mod_plugin_id_add_pre_hook(const std::string& id, u32 address, ModHookCallback callback) {
    return callback && add_entry_hook(id, ModEntryHook{address, callback, nullptr});
}
bool mod_plugin_id_add_replace_hook(const std::string& id, u32 address, ModReplaceHookCallback callback) {
    return callback && add_entry_hook(id, ModEntryHook{address, nullptr, callback});
}

bool mod_plugin_id_add_address_hook(const std::string& id, u32 address, ModHookCallback callback) {
    if (!valid_mod_id(id) || !callback || address > KSEG1_END || (address & 3) != 0) return false;
    // Segments fold together here: 0x8F000010 and 0xAF000010 both become 0x0F000010, so the second
    // of them is refused below.
    const u32 physical = address & PHYSICAL_MASK;
    if (physical < ADDRESS_WINDOW_FIRST || physical > ADDRESS_WINDOW_LAST) return false;
    // The search covers every plug-in, because an address hook serves its address alone. It runs
    // before the entry is created.
    for (const auto& [other_id, entry] : registry())
        for (const ModAddressHook& h : entry.address_hooks)
            if (h.address == physical) return false;
    mod_plugin_entry(id).address_hooks.push_back(ModAddressHook{physical, callback});
    return true;
}

bool mod_plugin_id_add_instruction_hook(const std::string& id, u32 address, u32 word, ModHookCallback callback) {
    if (!valid_mod_id(id) || !callback || (address & 3) != 0 || address > KSEG1_END) return false;
    // 0x80012340 is stored as 0x00012340, while 0x80800000 becomes 0x00800000, the first address
    // past the limit, and is refused.
    const u32 physical = address & INSTRUCTION_MASK;
    if (physical >= MAIN_RAM_END) return false;
    ModPluginEntry& entry = mod_plugin_entry(id);
    for (const ModInstructionHook& h : entry.instruction_hooks)
        if (h.address == physical) return false;
    // The expected word is only stored; nothing here compares it with guest memory.
    entry.instruction_hooks.push_back(ModInstructionHook{physical, word, callback});
    return true;
}

bool mod_plugin_on_activate(const char* id, ModPluginCallback callback) {
    return on_callback(id, callback, mod_plugin_id_set_activate);
}
bool mod_plugin_on_frame(const char* id, ModPluginCallback callback) {
    return on_callback(id, callback, mod_plugin_id_set_frame);
}
bool mod_plugin_on_restore(const char* id, ModPluginCallback callback) {
    return on_callback(id, callback, mod_plugin_id_set_restore);
}

// Counts all six kinds of registration, so it can be true for an id that mod_plugin_registered_ids
// leaves out.
bool mod_plugin_has_handlers(const std::string& id) {
    const ModPluginEntry* e = find_entry(id);
    return e && (e->restore || e->activate || e->frame || !e->entry_hooks.empty() || !e->address_hooks.empty() ||
                 !e->instruction_hooks.empty());
}

std::vector<std::string> mod_plugin_registered_ids() {
    std::vector<std::string> ids;
    // The map's key order makes the result ascending.
    for (const auto& [id, e] : registry())
        if (e.activate || e.frame || !e.entry_hooks.empty() || !e.address_hooks.empty()) ids.push_back(id);
    return ids;
}

std::vector<ModEntryHook> mod_plugin_collect_entry_hooks(const std::string& id) {
    return collect(id, &ModPluginEntry::entry_hooks);
}
std::vector<ModAddressHook> mod_plugin_collect_address_hooks(const std::string& id) {
    return collect(id, &ModPluginEntry::address_hooks);
}
std::vector<ModInstructionHook> mod_plugin_collect_instruction_hooks(const std::string& id) {
    return collect(id, &ModPluginEntry::instruction_hooks);
}

void mod_plugin_call_activate(const std::string& id) { call(id, &ModPluginEntry::activate); }
void mod_plugin_call_frame(const std::string& id) { call(id, &ModPluginEntry::frame); }
void mod_plugin_call_restore(const std::string& id) { call(id, &ModPluginEntry::restore); }

void mod_plugin_registry_clear() { registry().clear(); }

// Erasing an unknown id does nothing.
void mod_plugin_unregister(const std::string& id) { registry().erase(id); }

}  // namespace KelvaneV4
