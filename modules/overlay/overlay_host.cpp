// The module host table: the runtime's services and cells in the slot order
// modules are compiled against. Where a service's own signature differs from
// the slot's, a small adapter sits between them.
#include "modules/overlay/overlay_host.h"

#include "compiled/game_module.h"
#include "compiled/runtime_cells.h"
#include "mods/mod_hooks.h"
#include "mods/mod_interp.h"
#include "core/clock/timing_calls.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/faults.h"
#include "core/cpu/safe_point.h"
#include "core/gte/gte.h"
#include "core/gte/gte_nclip.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/precise_slice.h"
#include "core/memory/load_calls.h"
#include "core/pgxp/pgxp_hooks.h"
#include "gpu/ws.h"
#include "mods/mod_hooks.h"
#include "mods/mod_interp.h"
#include "modules/bios_backend.h"
#include "modules/overlay_runtime.h"

#include <mutex>

namespace {

// Builds the single table of function pointers and cell addresses through which loaded modules
// reach the runtime, and implements the services that exist only for them. overlay_host_table
// fills it on first use; where a signature differs, an adapter converts signedness, drops
// arguments or normalises a result. Two services leave state for the dispatcher's side:
// overlay_call_guest switches the execution phase around a guest call, and overlay_note_escape
// fills the one escape record that run_candidate examines once the module function has returned.
OverlayHostTable table;
std::once_flag table_once;
// One record for the whole process: a second escape before it is read replaces value and detail,
// and only count shows that there were two.
OverlayEscape escape;

void host_syscall(CpuContext* ctx) { cpu_syscall(ctx); }
s32 host_rescale_x_centered(s32 x) { return gpu_ws_rescale_x_centered(x); }
s32 host_cull_x_margin() { return gpu_ws_cull_x_margin(); }
// The slot passes an untyped pointer, which has to be the CpuContext; the two doubles and the last
// integer are ignored.
void host_vertex_hook(void* object, double, double, u64) { gpu_ws_vertex_hook(static_cast<CpuContext*>(object)); }
u32 host_adjust_clip_x(u32 value, u32 flag, s32 c) {
    return static_cast<u32>(gpu_ws_adjust_clip_x(static_cast<s32>(value), static_cast<int>(flag), c));
}
u32 host_mult_latency(s32 rs) { return cpu_mult_latency(static_cast<u32>(rs)); }
u32 host_multu_latency(u32 rs) { return cpu_multu_latency(rs); }
s32 host_precise_slice(CpuContext* ctx, u32 block, u32 count, s32 zero) {
    return cpu_precise_slice(ctx, block, count, static_cast<u32>(zero));
}
// The casts keep the bit pattern in both directions: 0xFFFFFFF6 reaches f as -10, and a result of
// -5 comes back as 0xFFFFFFFB.
u32 host_u32_of(s32 (*f)(s32), u32 a) { return static_cast<u32>(f(static_cast<s32>(a))); }
u32 host_scale_x_from_320(u32 a) { return host_u32_of(gpu_ws_scale_x_from_320, a); }
u32 host_scale_by_aspect(u32 a) { return host_u32_of(gpu_ws_scale_by_aspect, a); }
u32 host_scale_by_view(u32 a) { return host_u32_of(gpu_ws_scale_by_view, a); }
u32 host_unclamp(u32 a) { return host_u32_of(gpu_ws_unclamp, a); }
u32 host_widen_range(u32 a) { return host_u32_of(gpu_ws_widen_range, a); }
u32 host_extend_signed(u32 a) { return host_u32_of(gpu_ws_extend_signed, a); }
u32 host_branch_override(u32 value, s32 flag) {
    return static_cast<u32>(gpu_ws_branch_override(static_cast<int>(value), flag));
}
s32 host_aspect_cone_decide(u32 site, s32 a, s32 b, s32 c, s32 d, s32 e) {
    return gpu_ws_aspect_cone_decide(site, a, static_cast<u32>(b), c, d, e);
}
// The conditional turns the answer into exactly 0 or 1 for the module.
s32 host_branch_mask(s32 a, s32 b) { return gpu_ws_branch_mask(static_cast<u32>(a), static_cast<u32>(b)) ? 1 : 0; }
u32 host_scale_ratio(u32 a, u32 b) {
    return static_cast<u32>(gpu_ws_scale_ratio(static_cast<s32>(a), static_cast<s32>(b)));
}
s32 host_nclip_sign(s32 value, u32 site) { return nclip_sign(value, site); }
void host_instruction_hook(CpuContext* ctx, u32 address, s32 value) {
    mod_instruction_hook(ctx, address, static_cast<u32>(value));
}

// Assigns by name, while modules are compiled against positions, so the order of the fields in
// OverlayHostTable must not change.
void fill() {
    OverlayHostTable& t = table;
    t.call_guest = overlay_call_guest;
    t.irq_pump = overlay_irq_pump;
    t.irq_pump_at = overlay_irq_pump_at;
    t.add_cycles = overlay_add_cycles;
    t.gte_command = gte_command;
    t.syscall = host_syscall;
    t.jump_unknown = cpu_unknown_dispatch;
    // Position 7 counting from call_guest as 0; the one entry that stays null, so a module must
    // not call through it.
    t.reserved = nullptr;
    t.guest_longjmp_exit = cpu_guest_longjmp_exit;
    // The addresses of the cells are handed out, not their values, so a module works on the
    // runtime's live state.
    t.bail_pending = &bail_pending;
    t.bail_first = &bail_first;
    t.bail_resolved = &bail_resolved;
    t.ws_rescale_x_centered = host_rescale_x_centered;
    t.ws_cull_x_margin = host_cull_x_margin;
    t.ws_vertex_hook = host_vertex_hook;
    t.ws_adjust_clip_x = host_adjust_clip_x;
    t.note_native_escape = overlay_note_escape;
    t.load32_slow = mem_load32_timed;
    t.load16_slow = mem_load16_timed;
    t.load8 = mem_load8_timed;
    t.load32_cop2 = mem_load32_cop2;
    t.fetch = cpu_fetch;
    t.muldiv_begin = cpu_muldiv_begin;
    t.muldiv_wait = cpu_muldiv_wait;
    t.mult_latency = host_mult_latency;
    t.multu_latency = host_multu_latency;
    t.gte_wait = cpu_gte_wait;
    t.gte_move_wait = cpu_gte_move_wait;
    t.precise_slice = host_precise_slice;
    t.gte_read_data = gte_read_data;
    t.gte_read_ctrl = gte_read_ctrl;
    t.gte_write_data = gte_write_data;
    t.gte_write_ctrl = gte_write_ctrl;
    t.note_rfe = cpu_note_rfe;
    t.ws_scale_x_from_320 = host_scale_x_from_320;
    t.pgxp_note_sxy_store = pgxp_note_sxy_store;
    t.ws_scale_by_aspect = host_scale_by_aspect;
    t.ws_scale_by_view = host_scale_by_view;
    t.ws_unclamp = host_unclamp;
    t.ws_branch_override = host_branch_override;
    t.ws_aspect_cone_decide = host_aspect_cone_decide;
    t.ws_widen_range = host_widen_range;
    t.game_entry_valid = game_module_entry_valid;
    t.pgxp_hooks = &pgxp_hook_table;
    t.ws_extend_signed = host_extend_signed;
    t.mod_function_entry_hook = mod_function_entry_hook;
    // The same cell overlay_note_code_write reads to record which store hit a running function.
    t.last_store_pc = &last_store_pc;
    t.ws_branch_mask = host_branch_mask;
    t.ws_branch_keep_rule = gpu_ws_branch_keep_rule;
    t.ws_scale_ratio = host_scale_ratio;
    t.nclip_sign = host_nclip_sign;
    t.mod_instruction_hook = host_instruction_hook;
}

}  // namespace

// call_once lets several threads ask at the same time; each gets the same pointer, and the table
// is complete before any of them returns.
const OverlayHostTable* overlay_host_table() {
    std::call_once(table_once, fill);
    return &table;
}

// Phase 3 marks time spent behind this call, as against the 2 that run_candidate sets for module
// code. The previous phase is restored rather than assumed, because guest calls and native calls
// nest. The probe sees both crossings, with 0 on the way in and 1 on the way out.
void overlay_call_guest(CpuContext* ctx, u32 pc, u32 return_pc) {
    xprobe_on_crossing(ctx, pc, return_pc, 0);
    const int phase = cpu_exec_phase;
    cpu_exec_phase = 3;
    bios_backend_call(ctx, pc, return_pc);
    cpu_exec_phase = phase;
    xprobe_on_crossing(ctx, pc, return_pc, 1);
}

// The clock's scaled charge is exactly compiled code's: ratio and fraction,
// the pending charge folded in (committed first when the sum would wrap),
// stepped modes, then the counter with its due-event test.
void overlay_add_cycles(u32 cycles) {
    // With cycles at 0 but a pending charge left over, the call still goes through, so that charge
    // gets committed.
    if (cycles == 0 && guest_clock.pending == 0) return;  // nothing to charge, no event run
    clock_add_scaled(cycles);
}

// Only records the escape; nothing is unwound here. The module still has to return, after which
// run_candidate clears pending and reports the call as not completed. count is left alone there
// and goes back to zero only with a loader reset.
void overlay_note_escape(const void*, s32 value, s32 detail) {
    escape.pending = true;
    escape.value = value;
    escape.detail = detail;
    ++escape.count;
}

OverlayEscape& overlay_escape_state() { return escape; }
