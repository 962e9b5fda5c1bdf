/*
 * Switches guest threads: the running thread's registers go into its TCB in guest memory and the
 * next thread's come out of theirs. sched_change_thread turns away requests that need no switch or
 * cannot have one, then takes one of two ways. hle_switch saves the thread, makes the next one
 * current and leaves through sched_escape; fiber_switch suspends the host stack and resumes or
 * creates the fiber kept for the next TCB. The static state t holds the fiber slots, the mode, the
 * context ring and the flag that carries an escape from a thread fiber to the main one.
 */
#include "core/cpu/threads.h"

#include "config/env_switch.h"
#include "core/cpu/exception.h"
#include "core/cpu/fatal.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/safe_point_cells.h"
#include "core/interp/game_entry.h"
#include "diag/rings/dbg_interp.h"
#include "modules/bios_backend.h"
#include "modules/datashard/datashard.h"
#include "modules/overlay_runtime.h"
#include "platform/fiber.h"
#include "shell/frame/frame.h"

#include <cstdlib>

namespace {

constexpr u32 PCB_POINTER = 0x108;
constexpr u32 TCB_BASE = 0x110;
constexpr u32 TCB_ARRAY_SIZE = 0x114;
// Register r lies at 0x08 + 4 * r, so ra (31) is at 0x84, just below the PC word at 0x88.
constexpr u32 TCB_GPR = 0x08;
constexpr u32 TCB_PC = 0x88;
constexpr u32 TCB_HI = 0x8C;
constexpr u32 TCB_LO = 0x90;
constexpr u32 TCB_SR = 0x94;
constexpr u32 TCB_CAUSE = 0x98;
constexpr u32 REG_K0 = 26;
constexpr u32 REG_RA = 31;
constexpr u32 RING_SIZE = THREAD_CTX_RING;

// Moves the low four SR bits up by two, as exception entry does: 0x401 becomes 0x404. A saved SR
// has this form because both loaders, restore_context_from_tcb and reload_current, pop it.
constexpr u32 sr_push(u32 sr) { return (sr & ~0x3Fu) | ((sr & 0xFu) << 2); }
// Undoes sr_push for the low four bits, 0x404 giving 0x401; bits 4 and 5 stay as they are.
constexpr u32 sr_pop(u32 sr) { return (sr & ~0xFu) | ((sr >> 2) & 0xFu); }

// Ties a TCB address to the host fiber that runs it. return_fiber and return_tcb name where to go
// when the thread's code ends, owned marks a fiber that may be deleted, and finished one that must
// not be resumed.
struct ThreadFiber {
    u32 tcb;
    PsxFiber* fiber;
    PsxFiber* return_fiber;
    u32 return_tcb;
    CpuContext* ctx;
    u32 active;
    u32 owned;
    u32 finished;
};

// Unread is the zero value, so a fresh ThreadState starts with the mode undecided.
enum class Mode : u8 { Unread, Fibers, Hle };

struct ThreadState {
    ThreadFiber slots[THREAD_FIBER_SLOTS];
    PsxFiber* main_fiber;
    bool hle_default = true;
    Mode mode;
    u8 escape_requested;
    ThreadCtxRecord ring[RING_SIZE];
    u64 ring_seq;
    size_t stack_bytes;
};

ThreadState t{};

u32 rd(CpuContext* ctx, u32 a) { return ctx->mem.read32(a); }
void wr(CpuContext* ctx, u32 a, u32 v) { ctx->mem.write32(a, v); }

void ring_note(CpuContext* ctx, u32 op, u32 tcb, u32 pc) {
    ThreadCtxRecord& r = t.ring[t.ring_seq % RING_SIZE];
    r = {static_cast<u32>(t.ring_seq), static_cast<u32>(frame_counter), op, tcb, pc, ctx->gpr[29], ctx->gpr[REG_RA],
         ctx->cop0[CPU_COP0_SR], ctx->cop0[CPU_COP0_EPC]};
    ++t.ring_seq;
    sched_parity_note(ctx, op ? PARITY_RESTORE : PARITY_SAVE, pc, pc);
}

void sentinel_fatal(u32 tcb, const char* where) {
    cpu_fatalf(159, "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)", EXCEPTION_SENTINEL, tcb,
               where);
}

}  // namespace

// PSX_FIBER_STACK_KB, read once: unset or empty 1024; at least 256.
size_t sched_fiber_stack_bytes() {
    if (t.stack_bytes == 0) {
        const auto raw = env_raw("PSX_FIBER_STACK_KB");
        long kb = 1024;
        if (raw && !raw->empty()) kb = std::strtol(raw->c_str(), nullptr, 10);
        // Text without a leading number parses as 0 and therefore also ends at 256.
        if (kb < 256) kb = 256;
        t.stack_bytes = static_cast<size_t>(kb) * 1024;
    }
    return t.stack_bytes;
}

namespace {

ThreadFiber* find_slot(u32 tcb) {
    for (ThreadFiber& f : t.slots)
        if (f.active && f.tcb == tcb) return &f;
    return nullptr;
}

// Only sched_threads_reset clears active, so a slot stays with its TCB address even after the
// fiber has finished. With 32 slots taken, one more distinct TCB is fatal.
ThreadFiber* new_slot() {
    for (ThreadFiber& f : t.slots)
        if (!f.active) {
            f = ThreadFiber{};
            f.active = 1;
            return &f;
        }
    cpu_fatal("BIOS thread fiber table full");
    return nullptr;
}

// Resumes `to`; back on this fiber, carries out an escape or an exception
// exit that was addressed to it while it was suspended.
void switch_and_check(PsxFiber* to) {
    psx_fiber_switch(to);
    sched_fiber_escape_check();
}

// Loads the current thread again (invalid ChangeThread requests, and
// ChangeThread inside an interrupt handler).
u32 reload_current(CpuContext* ctx) {
    const u32 cur = bios_current_thread(ctx);
    if (rd(ctx, PCB_POINTER) == 0 || cur == 0) {
        // With no TCB to load from, this is a plain return from exception: SR is popped and
        // execution goes on at EPC.
        ctx->cop0[CPU_COP0_SR] = sr_pop(ctx->cop0[CPU_COP0_SR]);
        safe_point_cop0_written(ctx);
        ctx->pc = ctx->cop0[CPU_COP0_EPC];
        return 1;
    }
    // Unlike restore_context_from_tcb, this loads k0 too, leaves CAUSE alone and sets ctx->pc
    // itself.
    for (u32 r = 1; r < 32; ++r) ctx->gpr[r] = rd(ctx, cur + TCB_GPR + 4 * r);
    ctx->hi = rd(ctx, cur + TCB_HI);
    ctx->lo = rd(ctx, cur + TCB_LO);
    ctx->cop0[CPU_COP0_SR] = sr_pop(rd(ctx, cur + TCB_SR));
    safe_point_cop0_written(ctx);
    ctx->pc = rd(ctx, cur + TCB_PC);
    if (cpu_in_exception()) {
        cpu_exception_mark_thread_switch_exit();
        cpu_exception_escape();
    }
    return 1;
}

void thread_fiber_entry(void* param) {
    ThreadFiber* slot = static_cast<ThreadFiber*>(param);
    CpuContext* ctx = slot->ctx;
    bios_set_current_thread(ctx, slot->tcb);
    const u32 pc = restore_context_from_tcb(ctx, slot->tcb);
    if (pc != 0) bios_backend_dispatch(ctx, pc);
    // Set before switching away, so that the next fiber_switch to this TCB creates a new fiber
    // instead of resuming this ended one.
    slot->finished = 1;
    if (slot->return_fiber) {
        sched_parity_note(ctx, PARITY_YIELD, ctx->pc, slot->return_tcb);
        if (bios_tcb_address_valid(ctx, slot->return_tcb)) {
            bios_set_current_thread(ctx, slot->return_tcb);
            restore_context_from_tcb(ctx, slot->return_tcb);
        }
        switch_and_check(slot->return_fiber);
    }
    cpu_fatal("BIOS thread fiber returned with no scheduler target");
    __builtin_trap();
}

u32 hle_switch(CpuContext* ctx, u32 cur, u32 next) {
    if (bios_tcb_valid(ctx, next) != TCB_IN_USE) return reload_current(ctx);
    if (overlay_in_shadow()) return 1;
    if (bios_tcb_valid(ctx, cur) == TCB_IN_USE) save_context_to_tcb(ctx, cur, ctx->gpr[REG_RA]);
    bios_set_current_thread(ctx, next);
    sched_set_return_tcb(cur);
    // No return value follows, so the function relies on sched_escape not coming back.
    sched_escape(ESCAPE_THREAD_SWITCH, next);
}

// Suspends the caller's host stack in the middle of this call; the lines after switch_and_check
// run only once another fiber switches back. Locals such as saved and cur live on that stack and
// still describe this thread then.
u32 fiber_switch(CpuContext* ctx, u32 cur, u32 next) {
    if (overlay_in_shadow()) return 1;
    if (!t.main_fiber) {
        t.main_fiber = psx_fiber_convert_thread();
        if (!t.main_fiber) {
            cpu_fatal("psx_fiber_convert_thread failed");
            return 1;
        }
    }
    PsxFiber* here = psx_fiber_current();
    ThreadFiber* cs = find_slot(cur);
    if (!cs) cs = new_slot();
    cs->tcb = cur;
    cs->fiber = here;
    cs->ctx = ctx;
    cs->active = 1;
    // The main fiber is the converted host thread, so it must not count as owned, or a later
    // switch or reset could delete it.
    cs->owned = here != t.main_fiber;
    cs->finished = 0;
    bool saved = false;
    const u32 cur_status = bios_tcb_valid(ctx, cur);
    if (cur_status == TCB_IN_USE) {
        save_context_to_tcb(ctx, cur, ctx->gpr[REG_RA]);
        saved = true;
    } else if (cur_status == TCB_FREE) {
        // A thread that has freed its own TCB is not to be resumed; if the TCB is used again, the
        // next switch to it starts a new fiber.
        cs->finished = 1;
    }
    // If the current thread was saved above, its TCB now holds ra as the PC, so the reload goes on
    // at the caller's return address.
    if (bios_tcb_valid(ctx, next) != TCB_IN_USE) return reload_current(ctx);
    ThreadFiber* ns = find_slot(next);
    if (!ns) ns = new_slot();
    if (!(ns->fiber && !ns->finished)) {
        // A fiber cannot free the stack it is running on, hence the test against here.
        if (ns->fiber && ns->finished && ns->owned && ns->fiber != here) psx_fiber_delete(ns->fiber);
        ns->tcb = next;
        ns->ctx = ctx;
        ns->return_fiber = nullptr;
        ns->return_tcb = 0;
        ns->owned = 1;
        ns->finished = 0;
        ns->fiber = psx_fiber_create(sched_fiber_stack_bytes(), thread_fiber_entry, ns);
        if (!ns->fiber) {
            cpu_fatal("psx_fiber_create failed for BIOS thread");
            return 1;
        }
    }
    // Renewed on every switch, so a thread whose code ends goes back to whichever thread switched
    // to it last.
    ns->return_fiber = cs->fiber;
    ns->return_tcb = cur;
    bios_set_current_thread(ctx, next);
    restore_context_from_tcb(ctx, next);
    switch_and_check(ns->fiber);
    // Back on this thread's fiber.
    if (saved && bios_tcb_address_valid(ctx, cur)) {
        // Other threads have used ctx in the meantime, so this one takes its registers back from
        // its TCB, along with any change the guest made there.
        bios_set_current_thread(ctx, cur);
        restore_context_from_tcb(ctx, cur);
    }
    cpu_take_pending_exit();
    ctx->pc = 0;
    return 0;
}

}  // namespace

// --- TCBs --------------------------------------------------------------------

void save_context_to_tcb(CpuContext* ctx, u32 tcb, u32 resume_pc) {
    // Tested before the first write, so a refused save leaves the TCB as it was.
    if (resume_pc == EXCEPTION_SENTINEL) {
        sentinel_fatal(tcb, "save_context_to_tcb");
        return;
    }
    for (u32 r = 1; r < 32; ++r)
        if (r != REG_K0) wr(ctx, tcb + TCB_GPR + 4 * r, ctx->gpr[r]);
    wr(ctx, tcb + TCB_PC, resume_pc);
    wr(ctx, tcb + TCB_HI, ctx->hi);
    wr(ctx, tcb + TCB_LO, ctx->lo);
    wr(ctx, tcb + TCB_SR, sr_push(ctx->cop0[CPU_COP0_SR]));
    wr(ctx, tcb + TCB_CAUSE, ctx->cop0[CPU_COP0_CAUSE]);
    ring_note(ctx, 0, tcb, resume_pc);
}

u32 restore_context_from_tcb(CpuContext* ctx, u32 tcb) {
    for (u32 r = 1; r < 32; ++r)
        if (r != REG_K0) ctx->gpr[r] = rd(ctx, tcb + TCB_GPR + 4 * r);
    ctx->hi = rd(ctx, tcb + TCB_HI);
    ctx->lo = rd(ctx, tcb + TCB_LO);
    ctx->cop0[CPU_COP0_SR] = sr_pop(rd(ctx, tcb + TCB_SR));
    ctx->cop0[CPU_COP0_CAUSE] = rd(ctx, tcb + TCB_CAUSE);
    // Must follow the CAUSE load, because the saved word carries the interrupt state of the time
    // of the save.
    irq_update_cause();
    const u32 pc = rd(ctx, tcb + TCB_PC);
    // k0 is neither saved nor restored; it carries the resume pc instead. ctx->pc is left for the
    // caller to set.
    ctx->gpr[REG_K0] = pc;
    if (pc == EXCEPTION_SENTINEL) sentinel_fatal(tcb, "restore_context_from_tcb");
    ring_note(ctx, 1, tcb, pc);
    return pc;
}

u64 thread_ctx_ring_count() { return t.ring_seq; }
const ThreadCtxRecord& thread_ctx_ring_at(u64 seq) { return t.ring[seq % RING_SIZE]; }

u32 bios_current_thread(CpuContext* ctx) {
    const u32 pcb = rd(ctx, PCB_POINTER);
    return pcb ? rd(ctx, pcb) : 0;
}

void bios_set_current_thread(CpuContext* ctx, u32 tcb) {
    const u32 pcb = rd(ctx, PCB_POINTER);
    if (pcb) wr(ctx, pcb, tcb);
}

bool bios_tcb_address_valid(CpuContext* ctx, u32 tcb) {
    const u32 base = rd(ctx, TCB_BASE);
    const u32 size = rd(ctx, TCB_ARRAY_SIZE);
    // An address below base wraps to a large unsigned offset and fails the size test. An offset of
    // 0x180 is the third TCB, while 0x100 leaves 0x40 over and is rejected.
    const u32 off = tcb - base;
    return base != 0 && size != 0 && off < size && off % TCB_SIZE == 0;
}

u32 bios_tcb_valid(CpuContext* ctx, u32 tcb) { return bios_tcb_address_valid(ctx, tcb) ? rd(ctx, tcb) : 0; }

// --- mode --------------------------------------------------------------------

void sched_set_hle_default(bool hle) { t.hle_default = hle; }

bool sched_use_hle() {
    if (t.mode == Mode::Unread) {
        const auto raw = env_raw("PSX_HLE_SCHEDULER");
        bool hle = t.hle_default;
        // Only the first character counts: "0" selects fibers, and other non-empty text selects
        // HLE.
        if (raw && !raw->empty()) hle = (*raw)[0] != '0';
        t.mode = hle ? Mode::Hle : Mode::Fibers;
    }
    return t.mode == Mode::Hle;
}

const char* sched_mode_name() { return sched_use_hle() ? "HLE (deterministic TCB)" : "LLE (host fibers)"; }

void sched_parity_note(CpuContext* ctx, u32 kind, u32 pc, u32 target) {
    if (dbg_parity_armed()) dbg_parity_record(kind, pc, ctx->gpr[REG_RA], ctx->gpr[29], target, cpu_call_read32, ctx);
}

// --- ChangeThread ------------------------------------------------------------

u32 sched_change_thread(CpuContext* ctx, u32 next) {
    const u32 cur = bios_current_thread(ctx);
    if (cpu_in_exception()) return reload_current(ctx);
    // Either mode leaves the running code for another thread's: a data-shard
    // capture cannot hold across it, and native code's cycles are committed.
    datashard_poison_thread();
    overlay_before_context_switch(cpu_exception_entry_count());
    const bool both_valid = bios_tcb_address_valid(ctx, cur) && bios_tcb_address_valid(ctx, next);
    if (!both_valid) return reload_current(ctx);
    // A switch to itself saves and loads nothing, so the registers stay live in ctx.
    if (cur == next) {
        ctx->pc = 0;
        return 0;
    }
    // The switch as the caller asked for it: it resumes at its return address.
    sched_parity_note(ctx, PARITY_CHANGETHREAD, ctx->gpr[REG_RA], next);
    return sched_use_hle() ? hle_switch(ctx, cur, next) : fiber_switch(ctx, cur, next);
}

// --- escapes across fibers ---------------------------------------------------

bool sched_on_thread_fiber() {
    PsxFiber* f = psx_fiber_current();
    return t.main_fiber && f && f != t.main_fiber;
}

void sched_fiber_request_escape() {
    // The flag must be set before the switch: the main fiber wakes inside switch_and_check and
    // looks at it there. This fiber must not be resumed afterwards, hence the trap.
    t.escape_requested = 1;
    psx_fiber_switch(t.main_fiber);
    __builtin_trap();
}

void sched_fiber_escape_check() {
    if (!t.escape_requested || psx_fiber_current() != t.main_fiber) return;
    // Cleared before the escape is taken, since a jump out of here would otherwise leave the
    // request standing for the next switch.
    t.escape_requested = 0;
    sched_take_escape();
}

void sched_fibers_abandon() {
    PsxFiber* here = psx_fiber_current();
    // Fibers are only marked here; fiber_switch deletes an owned one when its TCB is next switched
    // to.
    for (ThreadFiber& f : t.slots)
        if (f.active && f.fiber && f.fiber != here && f.fiber != t.main_fiber) f.finished = 1;
}

void sched_threads_reset() {
    PsxFiber* here = psx_fiber_current();
    for (ThreadFiber& f : t.slots)
        if (f.active && f.owned && f.fiber && f.fiber != here) psx_fiber_delete(f.fiber);
    // The host thread stays converted to a fiber across a reset, so its handle is carried over.
    // The HLE default goes back to true and the stack size is read again.
    PsxFiber* main = t.main_fiber;
    t = ThreadState{};
    t.main_fiber = main;
}

u32 sched_fiber_slots_used() {
    u32 n = 0;
    for (const ThreadFiber& f : t.slots) n += f.active ? 1 : 0;
    return n;
}
