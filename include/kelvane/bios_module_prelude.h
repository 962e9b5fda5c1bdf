/* The prelude of a generated BIOS module library: the BIOS form's routine
 * names over the host table (kelvane/overlay_prelude.h) and over the BIOS
 * callback table the module copies in psx_bios_module_init. The dispatcher
 * (compiled/bios_dispatcher.h) follows the unit's functions and reaches every
 * service and runtime cell it uses through these names. C99; gcc and tcc
 * compile it. */
#ifndef KELVANE_BIOS_MODULE_PRELUDE_H
#define KELVANE_BIOS_MODULE_PRELUDE_H

#define KV_BIOS_MODULE_LIBRARY 1

#include "kelvane/overlay_prelude.h"

static BiosModuleCallbacks kv_bios;

/* Faults and reports of the BIOS form. */
#define cpu_overflow(ctx) kv_bios.fatal_overflow(ctx)
#define cpu_break(ctx, code, pc) kv_bios.fatal_break((ctx), (code), (pc))
#define cpu_address_error(ctx, address, pc) kv_bios.fatal_misaligned((ctx), (address), (pc))
#define cpu_unknown_dispatch(ctx, pc, key) kv_host->jump_unknown((ctx), (pc), (key))

/* The BIOS form leaves its function when the system call moved control
 * elsewhere. The host slot answers nothing; the call leaves the context's pc
 * at 0 exactly when the code after it goes on. */
#undef cpu_syscall
static int kv_bios_syscall(CpuContext* ctx) {
    kv_host->syscall(ctx);
    return ctx->pc != 0;
}
#define cpu_syscall(ctx) kv_bios_syscall(ctx)

/* ROM words are fetched through the runtime's fetch service too. */
#define KV_FETCH_ROM(pc) KV_FETCH(pc)

/* The dispatcher's services and cells. */
#define cpu_fetch(ctx, pc) kv_host->fetch((ctx), (pc))
#define cpu_safe_point(ctx) kv_host->irq_pump(ctx)
#define cpu_exception_return_check(ctx) kv_bios.exception_return_check(ctx)
#define cpu_dispatch_miss(ctx, pc, return_pc) kv_bios.dispatch_miss((ctx), (pc), (return_pc))
#define mem_needs_interp(physical) kv_bios.force_interp_at(physical)
#define mem_bios_code_intact(physical) kv_bios.static_code_usable(physical)
#define mem_kernel_blessed(key) kv_bios.kernel_bless_at(key)
#define game_module_contains(pc) kv_bios.in_game_module(pc)
#define dispatch_game_entry_reached() kv_bios.game_entered()
#define dispatch_on_enter(ctx, pc) kv_bios.note_dispatch((ctx), (pc))
#define dbg_dispatch_tail_note(key) kv_bios.trace_static_target(key)
#define dispatch_note_segment_miss(pc, key, ra, sp, frame, kind) \
    kv_bios.note_segment_miss((pc), (key), (ra), (sp), (frame), (kind))
/* The BIOS-call record of the debug server is the built-in unit's own. */
#define dbg_bioscall_record(table, index, func, a0, a1, a2, a3, ra) ((void)0)
#define mod_guest_address_hook(ctx, pc) kv_bios.mod_guest_address_hook((ctx), (pc))
#define dispatch_override (*kv_bios.dispatch_override)
#define dispatch_depth (*kv_bios.dispatch_depth)
#define static_hits (*kv_bios.static_hits)
#define last_func_addr (*kv_bios.last_static_target)
#define bail_flattened (*kv_bios.bail_flattened)
#define mem_ram_mask (*kv_bios.ram_mask)
#define frame_counter (*kv_bios.frame_counter)
#define mod_hooks_active (*kv_bios.mod_hooks_active)
#define bail_pending (*kv_host->bail_pending)
#define bail_first (*kv_host->bail_first)
#define bail_resolved (*kv_host->bail_resolved)

#endif
