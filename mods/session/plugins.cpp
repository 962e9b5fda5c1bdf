// Plug-in activation and per-frame callbacks: activation resets what an
// earlier activation may have set, runs each plan plug-in's activation
// callback with the hook context naming it, and builds the sorted hook tables
// from the registry. Also the plug-in interface's registration entries and the
// forwards to the widescreen layer and the display.
#include <algorithm>

#include "core/interp/game_entry.h"
#include "core/memory/bus.h"
#include "framegen/gte_interp.h"
#include "gpu/display.h"
#include "gpu/ws.h"
#include "mods/host_packets.h"
#include "mods/mod_hooks.h"
#include "compiled/runtime_cells.h"
#include "mods/plugin_api.h"
#include "mods/session/session_state.h"
#include "shell/frame/launch_phase.h"
#include "textures/hd_session.h"

namespace KelvaneV4 {

namespace {

// Drops the top three address bits, so 0x80010000 and 0xA0010000 both become 0x00010000. Table
// rows hold the masked form, and a lookup has to mask its address the same way.
constexpr u32 PHYSICAL_MASK = 0x1FFFFFFF;

bool plan_live(const ModSessionState& s) { return s.started && s.active_plan.valid; }

template <typename Row>
void sort_by_address(std::vector<Row>& rows) {
    // The stable sort keeps rows with equal addresses in insertion order, which for plan hooks is
    // the order of the plug-ins in the plan.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.address < b.address; });
}

// Appends without clearing, so mod_hook_tables_clear must come first or hooks would be entered
// twice. Each row keeps a pointer to its plug-in inside active_plan.plugins; that vector must not
// change while the tables are in use.
void build_tables(ModSessionState& s) {
    for (const ModPlanPlugin& p : s.active_plan.plugins) {
        for (const ModEntryHook& h : mod_plugin_collect_entry_hooks(p.plugin_id))
            s.entry_hooks.push_back({h.address & PHYSICAL_MASK, h.pre, h.replace, &p});
        for (const ModAddressHook& h : mod_plugin_collect_address_hooks(p.plugin_id))
            s.address_hooks.push_back({h.address & PHYSICAL_MASK, h.callback, &p});
        for (const ModInstructionHook& h : mod_plugin_collect_instruction_hooks(p.plugin_id))
            s.instruction_hooks.push_back({h.address & PHYSICAL_MASK, h.word, h.callback, &p});
    }
    sort_by_address(s.entry_hooks);
    sort_by_address(s.address_hooks);
    sort_by_address(s.instruction_hooks);
    mod_entry_hook_count_update();
}

}  // namespace

// Has to run after any change to the hook tables, since the counts and flags are copies that do
// not follow by themselves. Game filter hooks count as entry hooks: two plan entry hooks and one
// filter hook give 3.
void mod_entry_hook_count_update() {
    ModSessionState& s = mod_session_state();
    s.entry_hook_count = static_cast<u32>(s.entry_hooks.size() + s.game_filter_hooks.size());
    s.address_hook_count = static_cast<u32>(s.address_hooks.size());
    s.instruction_hook_count = static_cast<u32>(s.instruction_hooks.size());
    mod_hooks_active = (s.entry_hook_count | s.address_hook_count | s.instruction_hook_count) != 0;
    // Mirrors the flag into the dispatcher's rare cell; the two must change together.
    dispatch_rare.by.mod_hooks = static_cast<u8>(mod_hooks_active);
}

// Game filter hooks are not part of a plan and stay, so mod_hooks_active can remain set after this
// call.
void mod_hook_tables_clear() {
    ModSessionState& s = mod_session_state();
    s.entry_hooks.clear();
    s.address_hooks.clear();
    s.instruction_hooks.clear();
    mod_entry_hook_count_update();
}

const ModPlanPlugin* mod_current_plugin() {
    return static_cast<const ModPlanPlugin*>(mod_session_state().hook_context.plugin);
}

}  // namespace KelvaneV4

using namespace KelvaneV4;

// The resets at the top run even without a live plan, so that what a mod set earlier does not
// outlast it. The order after that matters: callbacks first, then the tables.
void mod_plugins_activate() {
    LaunchPhaseScope activation(LAUNCH_PHASE_PLUGIN_ACTIVATION);
    gte_interp_reset_all();
    gpu_ws_set_force_2d_hook(nullptr);
    mem_clear_8mb_mode();
    hd_session_close();

    ModSessionState& s = mod_session_state();
    if (plan_live(s)) {
        // Emptied before the callbacks, so the lists start fresh for this activation and entries
        // from the previous one do not pile up.
        s.added_sectors.clear();
        s.added_tracks.clear();
        s.appended_track_start = 0;
        s.activation_in_progress = true;
        for (const ModPlanPlugin& p : s.active_plan.plugins) {
            LaunchPhaseScope phase(LAUNCH_PHASE_PLUGIN_CALLBACK, p.package_id, p.feature_id);
            {
                // The inner block closes the hook context before the phase is marked as done.
                ModHookContextScope scope(&p, nullptr);
                mod_plugin_call_activate(p.plugin_id);
            }
            phase.set_ok(true);
        }
        s.activation_in_progress = false;
    }
    // Built after the callbacks so that hooks registered during activation are collected too.
    // Without a live plan the tables are left empty, which removes the hooks of an earlier one.
    mod_hook_tables_clear();
    if (plan_live(s)) build_tables(s);
    activation.set_ok(true);
}

// The frame counter advances even when no plan is live or the session is own-view; the plug-in
// callbacks do not run in those cases.
void mod_plugins_frame() {
    mod_frame_counter_advance();
    ModSessionState& s = mod_session_state();
    if (!plan_live(s) || s.own_view) return;
    for (const ModPlanPlugin& p : s.active_plan.plugins) {
        ModHookContextScope scope(&p, nullptr);
        mod_plugin_call_frame(p.plugin_id);
    }
}

// ---- Registration entries ------------------------------------------------------

int mod_plugin_add_entry_pre_hook(const char* plugin_id, u32 address, ModHookCallback pre) {
    // Yields 1 or 0. A zero address, a null id or a null callback is turned away before it reaches
    // the registry.
    return address != 0 && plugin_id && pre && mod_plugin_id_add_pre_hook(plugin_id, address, pre);
}

int mod_plugin_add_entry_replace_hook(const char* plugin_id, u32 address, ModReplaceHookCallback replace) {
    return address != 0 && plugin_id && replace && mod_plugin_id_add_replace_hook(plugin_id, address, replace);
}

int mod_plugin_add_address_hook(const char* plugin_id, u32 address, ModHookCallback callback) {
    // Only a null id is stopped here; address and callback go to the registry as given. The
    // instruction variant below does the same.
    return plugin_id && mod_plugin_id_add_address_hook(plugin_id, address, callback);
}

int mod_plugin_add_instruction_hook(const char* plugin_id, u32 address, u32 word, ModHookCallback callback) {
    return plugin_id && mod_plugin_id_add_instruction_hook(plugin_id, address, word, callback);
}

int mod_game_filter_hook_add_pre(u32 address, ModHookCallback pre) {
    return pre ? mod_game_filter_hook_add(address, pre, nullptr) : 0;
}

int mod_game_filter_hook_add_replace(u32 address, ModReplaceHookCallback replace) {
    return replace ? mod_game_filter_hook_add(address, nullptr, replace) : 0;
}

// Takes effect at once, without waiting for an activation, and belongs to no plug-in. Either
// callback may be null, but not both.
int mod_game_filter_hook_add(u32 address, ModHookCallback pre, ModReplaceHookCallback replace) {
    if (address == 0 || (!pre && !replace)) return 0;
    ModSessionState& s = mod_session_state();
    const u32 physical = address & PHYSICAL_MASK;
    // Registering the same pair twice reports success without a second row. The masked address is
    // compared, so 0x80010000 and 0x00010000 are the same place; a different callback there gets
    // its own row.
    for (const GameFilterHook& h : s.game_filter_hooks)
        if (h.address == physical && h.pre == pre && h.replace == replace) return 1;
    s.game_filter_hooks.push_back({physical, pre, replace});
    sort_by_address(s.game_filter_hooks);
    mod_entry_hook_count_update();
    return 1;
}

// ---- Forwards ------------------------------------------------------------------

int mod_game_entered() { return game_entry_reached() ? 1 : 0; }
int mod_ws_cull_margin() { return gpu_ws_cull_x_margin(); }
int mod_ws_extra_columns() { return gpu_ws_extra_columns_alt(); }
u32 mod_ws_note_packet(u32 address, int value) { return gpu_ws_mod_note_packet(address, value); }
int mod_ws_tag_packet(u32 address, int value) { return gpu_ws_mod_tag_packet(address, value); }
void mod_ws_tag_flat_quad(u32 address) { gpu_ws_mod_tag_flat_quad(address); }
void mod_ws_tag_packet_x(u32 address, float x) { gpu_ws_mod_tag_packet_x(address, x); }
// Any nonzero value counts as true here, as it does for the clip mode below.
u32 mod_ws_set_packet_flag(u32 address, int value) { return gpu_ws_mod_set_packet_flag(address, value != 0); }
void mod_set_ws_clip_mode(int mode) { gpu_ws_set_clip_edge_mode(mode != 0); }

int mod_display_width() {
    // Starts zeroed, so a field the display does not fill in reads as 0.
    DisplayArea area{};
    gpu_get_display_area(&area);
    return area.width;
}

int mod_display_height() {
    DisplayArea area{};
    gpu_get_display_area(&area);
    return area.height;
}
