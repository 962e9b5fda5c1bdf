// Guest threads: the kernel's thread control blocks (TCBs), their save and
// restore, and the ChangeThread switch in its two modes: the HLE scheduler
// (switches go through the run loop's escape point) and host fibers (every
// guest thread runs on a fiber of its own).
#pragma once

#include "kelvane/abi.h"
#include "kelvane/types.h"

#include <cstddef>

constexpr u32 TCB_SIZE = 0xC0;
constexpr u32 TCB_IN_USE = 0x4000;
constexpr u32 TCB_FREE = 0x1000;
constexpr u32 THREAD_FIBER_SLOTS = 32;

void save_context_to_tcb(CpuContext* ctx, u32 tcb, u32 resume_pc);
u32 restore_context_from_tcb(CpuContext* ctx, u32 tcb);

// The current thread (0 when the process control block pointer is 0).
u32 bios_current_thread(CpuContext* ctx);
void bios_set_current_thread(CpuContext* ctx, u32 tcb);
// The TCB's status word when tcb lies on a TCB of the array, else 0.
u32 bios_tcb_valid(CpuContext* ctx, u32 tcb);
bool bios_tcb_address_valid(CpuContext* ctx, u32 tcb);

void sched_set_hle_default(bool hle);
// Fixed at the first call: PSX_HLE_SCHEDULER, else the default.
bool sched_use_hle();
const char* sched_mode_name();

// The ChangeThread system call (a1 = new TCB); 0 or 1 as cpu_syscall.
u32 sched_change_thread(CpuContext* ctx, u32 new_tcb);
// Records a guest thread transition (a PARITY_ kind of diag/rings/dbg_interp.h) in the parity trace
// while it is armed: pc where the thread goes on, target the thread or pc
// it goes to.
void sched_parity_note(CpuContext* ctx, u32 kind, u32 pc, u32 target);

// Fiber mode: the run loop's escape jumped over running thread fibers; their
// suspended frames are dropped and recreated on the next switch to them.
void sched_fibers_abandon();
// Called on the main fiber after a switch returns to it: takes a run-loop
// escape requested on another fiber.
void sched_fiber_escape_check();
// Nonzero when an escape to the run loop must be carried to the main fiber.
bool sched_on_thread_fiber();
void sched_fiber_request_escape();

// The stack size of thread fibers (PSX_FIBER_STACK_KB x 1024, at least 256 KB).
size_t sched_fiber_stack_bytes();
// Fiber slots in use (diagnostics, tests).
u32 sched_fiber_slots_used();

// The ring of context saves (op 0) and restores (op 1): record n in slot
// n mod 256; the count of records ever written.
struct ThreadCtxRecord {
    u32 seq, frame, op, tcb, pc, sp, ra, sr, epc;
};
constexpr u32 THREAD_CTX_RING = 256;
u64 thread_ctx_ring_count();
const ThreadCtxRecord& thread_ctx_ring_at(u64 seq);

// Back to power-on: the mode unread, the fiber table emptied (tests).
void sched_threads_reset();
