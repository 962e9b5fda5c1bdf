// The active plan's guarded writes into the executable's memory: applied at
// the first dispatch of the entry pc and again after a snapshot restore, each
// time only when every guard holds. A plan refused at boot stays refused.
#include <cstdio>
#include <map>

#include "compiled/runtime_cells.h"
#include "core/memory/bus.h"
#include "core/memory/code_validity.h"
#include "mods/mod_interp.h"
#include "mods/plugin_registry.h"
#include "mods/session/session_state.h"

namespace KelvaneV4 {

namespace {

bool in_ram(const ModPlanWrite& w) { return w.target == ModPatchTarget::MainExe; }

// The first guarded address whose byte is neither the expected one nor, when
// planned is given, the byte the plan itself puts there; 0 with ok when none.
bool guards_hold(const ModPlan& plan, const std::map<u32, u8>* planned, u32* failed_at) {
    for (const ModPlanWrite& w : plan.writes) {
        if (!in_ram(w)) continue;
        for (size_t k = 0; k < w.expected.size(); ++k) {
            const u32 address = static_cast<u32>(w.address + k);
            const u8 value = static_cast<u8>(mem_read8(address));
            if (value == w.expected[k]) continue;
            if (planned) {
                const auto it = planned->find(address);
                if (it != planned->end() && it->second == value) continue;
            }
            *failed_at = address;
            return false;
        }
    }
    return true;
}

std::map<u32, u8> planned_bytes(const ModPlan& plan) {
    std::map<u32, u8> map;
    for (const ModPlanWrite& w : plan.writes) {
        if (!in_ram(w)) continue;
        if (w.pieces.empty()) {
            for (size_t i = 0; i < w.replacement.size(); ++i) map[static_cast<u32>(w.address + i)] = w.replacement[i];
        } else {
            for (const ModPlanPiece& p : w.pieces)
                for (size_t i = 0; i < p.bytes.size(); ++i)
                    map[static_cast<u32>(w.address + p.offset + i)] = p.bytes[i];
        }
    }
    return map;
}

void write_bytes(u64 address, const std::vector<u8>& bytes) {
    if (bytes.empty()) return;
    for (size_t i = 0; i < bytes.size(); ++i) mem_host_write8(static_cast<u32>(address + i), bytes[i]);
    mem_invalidate_code(static_cast<u32>(address) & 0x1FFFFFFFu, static_cast<u32>(bytes.size()));
}

}  // namespace

void mod_plan_write_apply(const ModPlanWrite& write) {
    if (write.pieces.empty()) {
        write_bytes(write.address, write.replacement);
        return;
    }
    for (const ModPlanPiece& p : write.pieces) write_bytes(write.address + p.offset, p.bytes);
}

}  // namespace KelvaneV4

using namespace KelvaneV4;

namespace {

// The pending plan at its boot entry: out of line, as a dispatch reaches it
// only while its byte of the dispatcher's rare cell is set.
[[gnu::noinline]] void apply_at_boot_entry(ModSessionState& s) {
    const ModPlan& plan = s.active_plan;
    u32 failed_at = 0;
    if (!guards_hold(plan, nullptr, &failed_at)) {
        std::fprintf(stderr, "kelvane: mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)\n",
                     plan.id.c_str(), failed_at);
        s.ram_state = ModPlanRamState::Rejected;
        mod_boot_cell_refresh(s);
        return;
    }
    s.ram_state = ModPlanRamState::Applied;
    mod_boot_cell_refresh(s);
    if (plan.writes.empty()) return;
    for (const ModPlanWrite& w : plan.writes)
        if (in_ram(w)) mod_plan_write_apply(w);
    std::printf("kelvane: applied mod plan %s\n", plan.id.c_str());
    std::fflush(stdout);
}

}  // namespace

void KelvaneV4::mod_boot_cell_refresh(const ModSessionState& s) {
    dispatch_rare.by.mod_boot = s.started && s.ram_state == ModPlanRamState::Pending;
}

void mod_plan_apply_boot(u32 pc) {
    ModSessionState& s = mod_session_state();
    if (!s.started || s.ram_state != ModPlanRamState::Pending || (pc & 0x1FFFFFFFu) != s.boot_entry_pc) return;
    apply_at_boot_entry(s);
}

void mod_plan_reapply_after_restore() {
    ModSessionState& s = mod_session_state();
    if (!s.started || !s.active_plan.valid || s.own_view) return;
    const ModPlan& plan = s.active_plan;
    bool wrote = false;
    if (s.ram_state != ModPlanRamState::Rejected) {
        // The snapshot may hold the stock bytes or the plan's own: either
        // passes. Anything else is a machine the plan was not made for.
        const std::map<u32, u8> planned = planned_bytes(plan);
        u32 failed_at = 0;
        if (!guards_hold(plan, &planned, &failed_at)) {
            std::fprintf(stderr,
                         "kelvane: mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard "
                         "failed)\n",
                         plan.id.c_str(), failed_at);
            s.ram_state = ModPlanRamState::Pending;
            mod_boot_cell_refresh(s);
            return;
        }
        for (const ModPlanWrite& w : plan.writes) {
            if (!in_ram(w)) continue;
            mod_plan_write_apply(w);
            wrote = true;
        }
        s.ram_state = ModPlanRamState::Applied;
        mod_boot_cell_refresh(s);
    }
    for (const ModPlanPlugin& p : plan.plugins) {
        ModHookContextScope scope(&p, nullptr);
        mod_plugin_call_restore(p.plugin_id);
    }
    if (wrote) {
        std::printf("kelvane: reapplied mod plan %s after savestate restore\n", plan.id.c_str());
        std::fflush(stdout);
    }
}

void mod_disc_hooks_enable() { mod_session_state().disc_hooks_on = true; }
