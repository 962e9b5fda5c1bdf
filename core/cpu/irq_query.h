// What the rest of the system may ask about the interrupt and exception
// state: whether an interrupt could be taken now, whether the machine may be
// saved or restored at a pc, single fields, statistics, and the ring of
// interrupt deliveries with one record each.
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

// --- queries -----------------------------------------------------------------
// Whether native overlay code should stop at its call boundary for an interrupt.
int cpu_irq_deliverable(CpuContext* ctx);
// May the save-state executor save or restore with pc as the resume point.
int cpu_safe_resume_pc(u32 pc);
int cpu_resume_latch_safe();

// --- accessors ---------------------------------------------------------------
u64 cpu_exception_entry_count();
u32 cpu_hint_pc();
u32 cpu_last_hint_pc();
u64 cpu_last_check_cycle();
u64 cpu_check_count();
u32 cpu_poll_count();
u32 cpu_resume_kind();

// --- statistics (null outputs are skipped) -----------------------------------
void cpu_irq_stats(u64* total_checks, u32* checks_since_vblank, s32* in_exception, s32* cooldown_left,
                   u64* exception_entries, u64* reentry_blocks);
void cpu_native_irq_stats(u64* need_defer, u64* need_delivery, u64* skip_none, u64* skip_sr, u64* skip_cooldown,
                          u64* skip_nested);
void cpu_safe_point_stats(u64* visits, u64* masked_polls, u64* idle_visits, u64* total_checks, u64* decisions,
                          u64* deliveries);

// Time spent in deliveries per source: lines 0..10, then "sw" (index 11).
constexpr u32 IRQ_SOURCES = 12;
struct IrqSourceTime {
    u64 n, cyc;
};
const char* cpu_irq_source_name(u32 source);
IrqSourceTime cpu_irq_source_time(u32 source);
// Deliveries closed and the sum of their cycles.
void cpu_irq_exit_stats(u64* exits, u64* exc_cycles);

// --- the interrupt-context ring ----------------------------------------------
struct IrqContextRecord {
    u64 seq, cycle;
    u32 frame, istat, imask, sr, d44, cdrom_active, vblank, dma_depth;
    u32 take_pc, real_epc, exit_pc, exit_reason, same_thread, restored;
    u32 v0_exit, v0_saved, v1_exit, v1_saved, ra_exit, ra_saved;
    u32 redirects, entry_sp, pump_site;
    u64 exit_cycle;
};
constexpr u32 IRQ_CONTEXT_RING = 4096;
// Deliveries since start, and the record of sequence i while in the ring.
u64 cpu_irq_context_count();
const IrqContextRecord* cpu_irq_context_record(u64 i);
// Prints the newest VBlank delivery for the rollback self-check.
void cpu_irq_context_log(const char* label);

// The delivery's side (called by the exception module): opened at entry with
// the status before the push, the pc chosen and the epc set; a guest-longjmp
// re-entry; closed at the exit.
u64 irq_context_open(CpuContext* ctx, u32 sr_before_push, u32 take_pc, u32 real_epc);
void irq_context_note_redirect(u64 seq);
void irq_context_close(u64 seq, CpuContext* ctx, u32 exit_reason, u32 same_thread, u32 restored);

// Counters and ring back to start (tests; the ring is otherwise never cleared).
void irq_query_reset();
