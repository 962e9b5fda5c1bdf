// Exception delivery: the interrupt-check side of the safe points, the nested
// delivery of an accepted interrupt into the guest's exception vector, its
// exits and the deferral of thread switches made by interrupt handlers.
// The C entry points compiled code calls are in core/cpu/safe_point.h.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

struct PsxFiber;

// The return address used when an interrupt arrives at a pc that cannot be
// resumed; arriving at it ends the delivery.
constexpr u32 EXCEPTION_SENTINEL = 0x80000048u;

// How a delivery is ending.
enum ExceptionExit : u32 {
    EXIT_RUNNING = 0,
    EXIT_RFE = 1,
    EXIT_THREAD_SWITCH = 2,
    EXIT_SENTINEL = 3,
};

// True while a delivered interrupt's handler runs (a nested host call).
bool cpu_in_exception();
int cpu_exception_nesting();

// pc is neither 0 nor the sentinel.
bool cpu_pc_resumable(u32 pc);
// hint_pc = last_hint_pc = pc when pc is nonzero and word-aligned.
void cpu_set_hint_pc(u32 pc);
void cpu_clear_hints();
// A nested host path's resume pc around a safe point it forces, and why.
void cpu_set_resume_latch(u32 pc, u32 reason);
u32 cpu_resume_latch();
u32 cpu_resume_reason();
// An RFE ran inside a nested delivery; the delivery ends at the next check.
bool cpu_rfe_pending();
// The same as cpu_safe_point_at unless that check was just made at pc.
void cpu_safe_point_on_entry(CpuContext* ctx, u32 pc);
bool cpu_safe_point_done(u32 pc);

// Leaves the innermost delivery (code 1); on another fiber than the
// delivering one the exit is carried over to it.
[[noreturn]] void cpu_exception_escape();
// The fiber a pending exit is addressed to takes it (from a thread switch).
// Returns only when no exit is pending for the running fiber.
void cpu_take_pending_exit();
// A system-call thread switch inside a handler ends the delivery.
void cpu_exception_mark_thread_switch_exit();

// Guest cycles until the next event that can raise an enabled interrupt.
u32 clock_cycles_to_irq();

// A VBlank was raised: the count of checks since the last one starts over.
void cpu_checks_since_vblank_clear();

// Exception, hint, deferral and cooldown state after a snapshot load.
void cpu_exception_state_reset();
// Everything of this module to power-on (irq_reset calls it).
void cpu_exception_reset();
// Abandons every active delivery (the run loop's escape point, which jumps
// over their host frames).
void cpu_exception_abandon();

// Queries for diagnostics and tests.
struct ExceptionStatus {
    u32 in_exception;
    s32 nesting;
    u32 exit_kind;
    u32 rfe_pending;
    u32 epc_at_entry;
    u64 entry_count;
    u64 cooldown_until;
    u16 delivery_state;
    u32 hint_pc;
    u32 last_hint_pc;
    u8 deferred_switch_pending;
    u32 deferred_switch_from;
    u32 deferred_switch_to;
    u64 masked_polls;
    u64 reentry_blocks;
    u64 visits;
    u64 idle_visits;
    u64 total_checks;
    u64 poll_counter;
    u64 decisions;
    u64 deliveries;
    u64 last_check_cycle;
    u32 checks_since_vblank;
    // re-entry blocks by cause: nesting at 2, RFE pending, an exit under way,
    // IEc clear inside the handler
    u64 nestgate_depth, nestgate_rfepend, nestgate_escreason, nestgate_iec;
    // deliveries with line 0 (VBlank) and line 2 (CD-ROM) pending and enabled
    u64 vblank_deliver_count, cdrom_deliver_count;
};
ExceptionStatus cpu_exception_status();
