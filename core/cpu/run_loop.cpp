// The run loop keeps the scheduler's escape point. A jump to it abandons the
// guest code on the host stack (and, in fiber mode, the thread fibers), so no
// frame between here and a jump may own anything with a destructor.
#include "core/cpu/run_loop.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/cpu/exception.h"
#include "core/cpu/fatal.h"
#include "core/cpu/threads.h"
#include "core/interp/lockstep.h"
#include "diag/rings/dbg_interp.h"
#include "modules/bios_backend.h"
#include "modules/overlay_runtime.h"
#include "mods/mod_view.h"

#include <csetjmp>

namespace {

constexpr u32 PCB_POINTER = 0x108;

struct SchedState {
    u8 active;
    u32 reason;
    u32 switch_tcb;
    u32 restore_pc;
    jmp_buf escape_point;
    u32 return_tcb;
    u8 restore_flag;
    u8 quit;
    u32 host_call_depth;
    u32 last_reason;
};

SchedState s{};

// The rollback scheduler hook; no rollback runs in this system.
u32 rollback_resume_pc() { return 0; }

// State the abandoned frames would have put back on their way out.
void reset_after_jump() {
    s.host_call_depth = 0;
    overlay_before_guest_entry();
    dispatch_depth = 0;
    overlay_shadow_bail = 0;
    overlay_call_depth = 0;
    bail_pending = 0;
    cpu_exception_abandon();
    sched_fibers_abandon();
    guest_clock.in_events = 0;
    guest_clock.call_depth = 0;
    guest_clock.pending = 0;
    guest_clock.batch_limit = 0;
    lockstep_note_escape();
    // A jump may leave a plug-in callback unfinished: no hook runs now.
    const ModHookContext none{};
    mod_hook_context_restore(&none);
}

[[noreturn]] void jump_to_loop() {
    // A thread fiber hands the jump to the main fiber, whose stack holds the
    // escape point.
    if (sched_on_thread_fiber()) sched_fiber_request_escape();
    _longjmp(s.escape_point, 1);
}

}  // namespace

void cpu_run_guest(CpuContext* ctx) {
    s.active = 1;
    s.reason = ESCAPE_NONE;
    for (;;) {
        if (_setjmp(s.escape_point) != 0) reset_after_jump();
        s.last_reason = s.reason;
        if (s.reason == ESCAPE_FINISHED || s.reason == ESCAPE_QUIT) {
            s.active = 0;
            return;
        }
        if (s.reason == ESCAPE_FATAL) {
            s.active = 0;
            cpu_fatal("scheduler: structured FATAL escape");
            return;
        }
        u32 pc;
        if (s.reason == ESCAPE_RESUME_AT && s.restore_pc != 0) {
            pc = s.restore_pc;
            ctx->pc = pc;
            s.reason = ESCAPE_NONE;
            cpu_set_hint_pc(pc);
        } else {
            const u32 t = bios_current_thread(ctx);
            if (t != 0 && bios_tcb_address_valid(ctx, t)) {
                pc = restore_context_from_tcb(ctx, t);
                if (!cpu_pc_resumable(pc)) {
                    cpu_fatalf(111, "scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X", t, pc);
                    s.active = 0;
                    return;
                }
            } else {
                pc = ctx->pc;
            }
            ctx->pc = pc;
            s.reason = ESCAPE_NONE;
        }
        bios_backend_dispatch(ctx, pc);

        const u32 back = s.return_tcb;
        if (back != 0 && bios_tcb_address_valid(ctx, back) && back != bios_current_thread(ctx)) {
            // The thread's code returned: control yields to the thread that
            // switched to it.
            sched_parity_note(ctx, PARITY_YIELD, ctx->pc, back);
            s.return_tcb = 0;
            if (ctx->mem.read32(PCB_POINTER) != 0) bios_set_current_thread(ctx, back);
            s.reason = ESCAPE_THREAD_SWITCH;
            continue;
        }
        const u32 resume = rollback_resume_pc();
        if (resume != 0) {
            s.restore_pc = resume;
            s.reason = ESCAPE_RESUME_AT;
            s.switch_tcb = 0;
            continue;
        }
        s.reason = ESCAPE_FINISHED;
        s.last_reason = s.reason;
        s.active = 0;
        return;
    }
}

void sched_restore_escape(u32 pc) {
    if (!cpu_pc_resumable(pc)) {
        cpu_fatalf(95, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
        __builtin_trap();
    }
    s.restore_pc = pc;
    s.reason = ESCAPE_RESUME_AT;
    s.switch_tcb = 0;
    s.restore_flag = 1;
    cpu_set_hint_pc(pc);
    jump_to_loop();
}

bool sched_restore_pending() { return s.restore_flag != 0; }
void sched_clear_restore_pending() { s.restore_flag = 0; }

void sched_request_quit() {
    s.quit = 1;
    if (!s.active) return;
    s.restore_pc = 0;
    s.reason = ESCAPE_QUIT;
    jump_to_loop();
}

bool sched_quit_requested() { return s.quit != 0; }
void sched_clear_quit() { s.quit = 0; }

void sched_escape(u32 reason, u32 switch_tcb) {
    s.reason = reason;
    s.switch_tcb = switch_tcb;
    jump_to_loop();
}

void sched_take_escape() { _longjmp(s.escape_point, 1); }

bool sched_active() { return s.active != 0; }
void sched_set_return_tcb(u32 tcb) { s.return_tcb = tcb; }
u32 sched_last_reason() { return s.last_reason; }

void cpu_host_call_enter() { ++s.host_call_depth; }
u32 cpu_host_call_leave() {
    if (s.host_call_depth > 0) --s.host_call_depth;
    return s.host_call_depth;
}
void cpu_host_call_reset() { s.host_call_depth = 0; }
u32 cpu_host_call_depth() { return s.host_call_depth; }
void cpu_set_host_call_depth(u32 depth) { s.host_call_depth = depth; }

void sched_reset() { s = SchedState{}; }
