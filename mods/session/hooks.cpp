// Guest hooks: the dispatcher, the interpreter and the dispatch-miss path ask
// here before they run a guest address, an instruction or a game function.
// Each operation tests its table's count first and finds its rows by binary
// search; callbacks run with the hook context naming their plug-in and CPU
// context, saved and put back around them.
#include <algorithm>
#include <cstdio>

#include "compiled/service_trace.h"
#include "config/env_switch.h"
#include "core/memory/bus.h"
#include "diag/crash/crash.h"
#include "framegen/render_pass.h"
#include "mods/mod_hooks.h"
#include "mods/mod_interp.h"
#include "mods/plugin_api.h"
#include "mods/session/session_state.h"
#include "shell/netplay/netplay.h"

using namespace KelvaneV4;

namespace {

// Keeps the low 29 bits, so the cached and uncached mirrors of one location share a row key:
// 0x80010000 and 0xA0010000 both become 0x00010000.
constexpr u32 PHYSICAL_MASK = 0x1FFFFFFF;
// Masking would fold a higher address onto RAM, 0xC0010000 onto 0x00010000 for instance, so the
// address and instruction hooks turn such a pc away before they mask it.
constexpr u32 KSEG1_END = 0xBFFFFFFF;
constexpr int REG_RA = 31;

ModGuestAddressTestHook g_test_hook = nullptr;
EnvFlag offline_probe{"PSX_GAME_FILTER_OFFLINE_PROBE", EnvRule::ExactlyOne};

// Needs rows sorted by address. Gives the first of several rows that share an address, or the next
// higher row when none matches, so callers still have to compare the address and test for the end.
template <typename Row>
typename std::vector<Row>::const_iterator first_at(const std::vector<Row>& rows, u32 physical) {
    return std::lower_bound(rows.begin(), rows.end(), physical,
                            [](const Row& row, u32 a) { return row.address < a; });
}

// Whether an address lies between a sorted table's first and last rows.
template <typename Row>
bool within_rows(const std::vector<Row>& rows, u32 physical) {
    return !rows.empty() && physical >= rows.front().address && physical <= rows.back().address;
}

// Own-view mode outside a render pass: hooks that could change the machine stay silent.
bool own_view_quiet(const ModSessionState& s) { return s.own_view && !render_pass_running(); }

// Makes the skipped guest function look finished. It reads $ra after the callback has run, so a
// callback that changes $ra also changes where the guest goes on.
void return_to_caller(CpuContext* ctx) { ctx->pc = ctx->gpr[REG_RA]; }

void shadow_write_nothing(u32, u32) {}

}  // namespace

extern "C" {

int mod_hooks_active = 0;

// Returns 1 when a callback ran in place of the guest code at pc, and 0 when the guest code should
// run. Only the first row at an address is used.
int mod_guest_address_hook(CpuContext* ctx, u32 pc) {
    SERVICE_NOTE("mod_guest_address_hook", 1, pc, 0, 0, 0, 0);
    // Comes before the null and range tests, so a test hook sees every pc and has to cope with a
    // null context itself.
    if (g_test_hook) return g_test_hook(ctx, pc);
    ModSessionState& s = mod_session_state();
    if (pc > KSEG1_END || !ctx || s.address_hook_count == 0) return 0;
    const u32 physical = pc & PHYSICAL_MASK;
    // Every pass of the dispatcher asks; nearly all pcs lie outside the
    // plug-ins' window the rows sit in.
    if (!within_rows(s.address_hooks, physical) || own_view_quiet(s)) return 0;
    const auto it = first_at(s.address_hooks, physical);
    if (it == s.address_hooks.end() || it->address != physical) return 0;
    {
        ModHookContextScope scope(it->plugin, ctx);
        it->callback(ctx, pc);
    }
    return_to_caller(ctx);
    return 1;
}

}  // extern "C"

void mod_guest_address_set_test_hook(ModGuestAddressTestHook hook) { g_test_hook = hook; }

// Runs each matching row in table order. Nothing is returned, so a callback can add to the
// instruction but cannot replace it from here.
void mod_instruction_hook(CpuContext* ctx, u32 pc, u32 word) {
    ModSessionState& s = mod_session_state();
    if (pc > KSEG1_END || !ctx || s.instruction_hook_count == 0) return;
    const u32 physical = pc & PHYSICAL_MASK;
    if (!within_rows(s.instruction_hooks, physical) || own_view_quiet(s)) return;
    for (auto it = first_at(s.instruction_hooks, physical);
         it != s.instruction_hooks.end() && it->address == physical; ++it) {
        // Memory is read again for each row, so once a callback has overwritten the instruction,
        // the later rows for the old word no longer run.
        if (it->word != word || mod_view_read32(pc) != word) continue;
        const u32 pc_before = ctx->pc;
        {
            // With no context named, mod_hook_skip_original refuses a request made from an
            // instruction hook, since the live context cannot equal null.
            ModHookContextScope scope(it->plugin, nullptr);
            it->callback(ctx, pc);
        }
        if (ctx->pc != pc_before) {
            char reason[160];
            std::snprintf(reason, sizeof reason,
                          "mod plug-in %s changed pc in its instruction hook at 0x%08X (0x%08X -> 0x%08X)",
                          it->plugin ? it->plugin->plugin_id.c_str() : "?", pc, pc_before, ctx->pc);
            crash_fatal_halt(reason);
        }
        // Register 0 reads as zero on this CPU, so a value the callback left there must not reach
        // the next instruction.
        ctx->gpr[0] = 0;
    }
}

// Returns 1 when a hook stood in for the function and pc already points at the caller. The first
// row to replace it ends the walk, so later rows and the game filters do not run.
int mod_function_entry_hook(CpuContext* ctx, u32 address) {
    ModSessionState& s = mod_session_state();
    if (!ctx || s.entry_hook_count == 0) return 0;
    const u32 physical = address & PHYSICAL_MASK;
    if (!own_view_quiet(s)) {
        for (auto it = first_at(s.entry_hooks, physical); it != s.entry_hooks.end() && it->address == physical;
             ++it) {
            ModHookContextScope scope(it->plugin, ctx);
            ModHookContext& c = s.hook_context;
            ++c.depth;
            bool replaced = false;
            if (it->pre) it->pre(ctx, address);
            // A skip requested during pre wins over the row's own replace callback, which is then
            // not called.
            if (c.skip_requested) replaced = true;
            else if (it->replace) replaced = it->replace(ctx, address) != 0;
            --c.depth;
            if (replaced) {
                return_to_caller(ctx);
                return 1;
            }
        }
        return mod_game_filter_hooks_run(ctx, address);
    }
    for (auto it = first_at(s.entry_hooks, physical); it != s.entry_hooks.end() && it->address == physical; ++it) {
        if (!it->pre || !it->plugin || !it->plugin->netplay_local_view) continue;
        // Each row gets a fresh copy of the registers, and its stores are dropped, so a callback's
        // changes to the copy reach neither the guest nor the next row.
        CpuContext shadow = *ctx;
        shadow.mem.read32 = mod_shadow_read32;
        shadow.mem.read16 = mod_shadow_read16;
        shadow.mem.read8 = mod_shadow_read8;
        shadow.mem.write32 = shadow_write_nothing;
        shadow.mem.write16 = shadow_write_nothing;
        shadow.mem.write8 = shadow_write_nothing;
        ModHookContextScope scope(it->plugin, &shadow);
        // A raised depth makes mod_hook_skip_original answer 0, so a view-only callback cannot
        // cancel the real function.
        ++s.own_view_depth;
        it->pre(&shadow, address);
        --s.own_view_depth;
    }
    return mod_game_filter_hooks_run(ctx, address);
}

// Runs with the live context in both view modes, but only during a netplay session or with the
// probe flag on. Pre callbacks run until a replace returns nonzero.
int mod_game_filter_hooks_run(CpuContext* ctx, u32 address) {
    const ModSessionState& s = mod_session_state();
    if (s.game_filter_hooks.empty() || !ctx) return 0;
    if (!netplay_session_active() && !offline_probe.on()) return 0;
    const u32 physical = address & PHYSICAL_MASK;
    for (auto it = first_at(s.game_filter_hooks, physical);
         it != s.game_filter_hooks.end() && it->address == physical; ++it) {
        if (it->pre) it->pre(ctx, address);
        if (it->replace && it->replace(ctx, address) != 0) {
            return_to_caller(ctx);
            return 1;
        }
    }
    return 0;
}

int mod_hook_skip_original(CpuContext* ctx) {
    ModSessionState& s = mod_session_state();
    if (s.own_view_depth > 0 && s.own_view) return 0;
    ModHookContext& c = s.hook_context;
    // Only the context named by the running hook may ask, which rules out calls made outside a
    // hook or with another context.
    if (!ctx || ctx != c.ctx || !c.plugin) return 0;
    c.skip_requested = 1;
    return 1;
}

bool mod_hook_active() { return mod_session_state().hook_context.depth != 0; }

void mod_hook_context_save(ModHookContext* out) {
    if (out) *out = mod_session_state().hook_context;
}

void mod_hook_context_restore(const ModHookContext* in) {
    if (in) mod_session_state().hook_context = *in;
}
