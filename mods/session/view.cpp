// Own-view mode: in a netplay session a player may keep plug-ins that change
// only what that player sees. Their code may look at guest memory but not
// change it: the accessors here drop writes and read around the memory bus
// while such code runs, and behave exactly like the bus otherwise.
#include <map>

#include "core/memory/arena.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "mods/mod_view.h"
#include "mods/session/session_state.h"

using namespace KelvaneV4;

namespace {

constexpr u32 PHYSICAL_MASK = 0x1FFFFFFF;

bool in_own_view_callback() {
    const ModSessionState& s = mod_session_state();
    return s.own_view_depth > 0 && s.own_view;
}

// The aligned word holding the address, read without the bus; 0 where
// nothing is mapped.
u32 direct_word(u32 address) {
    u32 word = 0;
    if (!mem_peek32(address & ~3u, &word)) return 0;
    return word;
}

}  // namespace

int mod_own_view_only() {
    const ModSessionState& s = mod_session_state();
    return s.own_view_depth > 0 && s.own_view ? 1 : 0;
}

bool mod_view_writes_suppressed() {
    const ModSessionState& s = mod_session_state();
    if (s.own_view_depth > 0) return s.own_view;
    const ModPlanPlugin* plugin = mod_current_plugin();
    return s.own_view && plugin && plugin->netplay_local_view;
}

u32 mod_shadow_read32(u32 address) { return direct_word(address); }
u32 mod_shadow_read16(u32 address) { return (direct_word(address) >> ((address & 2) * 8)) & 0xFFFF; }
u32 mod_shadow_read8(u32 address) { return (direct_word(address) >> ((address & 3) * 8)) & 0xFF; }

u32 mod_view_read32(u32 address) { return in_own_view_callback() ? mod_shadow_read32(address) : mem_read32(address); }
u32 mod_view_read16(u32 address) { return in_own_view_callback() ? mod_shadow_read16(address) : mem_read16(address); }
u32 mod_view_read8(u32 address) { return in_own_view_callback() ? mod_shadow_read8(address) : mem_read8(address); }

void mod_view_write8(u32 address, u32 value) {
    if (!mod_view_writes_suppressed()) mem_host_write8(address, value);
}
void mod_view_write16(u32 address, u32 value) {
    if (!mod_view_writes_suppressed()) mem_host_write16(address, value);
}
void mod_view_write32(u32 address, u32 value) {
    if (!mod_view_writes_suppressed()) mem_host_write32(address, value);
}
void mod_view_write32_code(u32 address, u32 value) {
    if (mod_view_writes_suppressed()) return;
    mem_host_write32(address, value);
    mem_invalidate_code(address & PHYSICAL_MASK, 4);
}

u32 mod_alloc_high(u32 length, u32 alignment) {
    return mod_own_view_only() ? 0 : mem_arena_alloc_high(length, alignment);
}
u32 mod_alloc_ext(u32 length, u32 alignment) { return mod_own_view_only() ? 0 : mem_arena_alloc_ext(length, alignment); }

bool mod_own_view_plugins_active() {
    const ModSessionState& s = mod_session_state();
    return s.own_view && s.active_plan.valid && !s.active_plan.plugins.empty();
}

bool mod_own_view_claims_input() {
    const ModSessionState& s = mod_session_state();
    if (!s.own_view || !s.active_plan.valid) return false;
    for (const ModPlanPlugin& p : s.active_plan.plugins)
        if (p.netplay_input) return true;
    return false;
}

namespace KelvaneV4 {

std::vector<std::string> mod_plan_own_view_features(const ModPlan& plan) {
    std::map<std::string, bool> keys;
    for (const ModPlanPlugin& p : plan.plugins) {
        const bool role = p.netplay_local_view || p.netplay_input || p.netplay_host_output;
        const std::string key = p.package_id + "/" + p.feature_id;
        const auto [it, added] = keys.emplace(key, role);
        if (!added) it->second = it->second && role;
    }
    for (const ModPlanWrite& w : plan.writes) keys[w.package_id + "/" + w.feature_id] = false;
    for (const ModPlanOverlay& o : plan.overlays) keys[o.package_id + "/" + o.feature_id] = false;
    for (const ModPlanDerivedDisc& d : plan.derived_discs) keys[d.package_id + "/*"] = false;
    std::vector<std::string> out;
    for (const auto& [key, ok] : keys) {
        if (!ok) continue;
        const std::string package = key.substr(0, key.find('/'));
        if (keys.count(package + "/*") == 0) out.push_back(key);
    }
    return out;
}

}  // namespace KelvaneV4
