// Safe points and the nested delivery of interrupts into the guest's
// exception vector. A delivery is a host call on top of the interrupted
// compiled code; its exits (RFE, a guest longjmp out of the handler, a thread
// switch by system call) are _longjmp's to the delivery's escape point, so no
// frame between the delivery and the exit may own anything with a destructor.
#include "core/cpu/exception.h"

#include "compiled/runtime_cells.h"
#include "compiled/service_trace.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/timers.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/cycle_scale.h"
#include "core/cpu/irq.h"
#include "core/cpu/irq_query.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/cpu/safe_point_done.h"
#include "core/cpu/threads.h"
#include "core/cpu/vblank.h"
#include "diag/rings/dbg_interp.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "diag/rings/dbg_hooks.h"
#include "gpu/gpu.h"
#include "input/sio.h"
#include "media/cdrom.h"
#include "mods/mod_view.h"
#include "modules/bios_backend.h"
#include "modules/overlay_runtime.h"
#include "platform/fiber.h"
#include "shell/netplay/netplay.h"
#include "shell/savestate/savestate_pending.h"
#include "shell/savestate/selfcheck.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

namespace {

constexpr u32 SR_IEC = 1u << 0;
constexpr u32 SR_IM2 = 1u << 10;
constexpr u32 SR_BEV = 1u << 22;
constexpr u32 CAUSE_EXCCODE = 0x7Cu;
constexpr u32 CAUSE_SW = 0x300u;
constexpr u32 PERIODIC_MASK = 0x3FFFu;  // every 16384th poll or check
constexpr u32 COOLDOWN_UNACKED = 8192;
constexpr u32 COOLDOWN_ACKED = 128;
constexpr u32 EXCEPTION_STUB = 0x80000080u;
constexpr u32 BEV_VECTOR = 0xBFC00180u;

// The status stack as an exception entry pushes it and RFE pops it.
constexpr u32 sr_push(u32 sr) { return (sr & ~0x3Fu) | ((sr & 0xFu) << 2); }
constexpr u32 sr_pop(u32 sr) { return (sr & ~0xFu) | ((sr >> 2) & 0xFu); }

enum DeliveryState : u16 {
    DELIVERY_IDLE = 0,
    DELIVERY_ACTIVE = 0x100,
    DELIVERY_HELD = 0x201,
    DELIVERY_COOLDOWN = 0x202,
    DELIVERY_IEC_CLEAR = 0x203,
    DELIVERY_MASKED = 0x204,
};

// The quiet visit's fields come first, in the C layout compiled code reads.
struct ExceptionState : SafePointQuiet {
    s32 nesting;
    u32 rfe_pending;
    u32 exit_kind;
    u32 epc_at_entry;
    jmp_buf escape;
    PsxFiber* delivering_fiber;
    u32 pending_exit;
    u64 entry_count;
    u64 cooldown_until;
    u32 resume_reason;
    u32 hint_pc;
    u32 last_hint_pc;
    u64 last_check_cycle;
    s32 check_nesting;
    u32 deferred_switch_from;
    u32 deferred_switch_to;
    u16 delivery_state;
    u32 last_noted_stat;
    // counters
    u64 stale_bails;
    u64 masked_polls, total_checks, deliveries, reentry_blocks;
    u64 decisions;
    u32 checks_since_vblank;
    u64 nestgate_depth, nestgate_rfepend, nestgate_escreason, nestgate_iec;
    u64 vblank_deliveries, cdrom_deliveries;
    // cached switches: unread below 0
    int restore_mode = -2;
    int clear_latch = -1;
};

ExceptionState s{};

void power_on() {
    const SafePointTestHook hook = s.test_hook;
    s = ExceptionState{};
    s.last_check_cycle = ~0ull;
    s.test_hook = hook;
    safe_point_rare_refresh();
}

[[maybe_unused]] const bool kPowerOn = (power_on(), true);

u32& sr_of(CpuContext* ctx) { return ctx->cop0[CPU_COP0_SR]; }
u32& cause_of(CpuContext* ctx) { return ctx->cop0[CPU_COP0_CAUSE]; }

u32 pending_lines() { return irq_stat() & irq_mask(); }

// The quiet visits the countdown counted since the counters were last
// brought up to date join them.
void settle_quiet_visits() {
    const u32 n = s.armed - s.attention;
    s.visits += n;
    s.idle_visits += n;
    s.poll_counter += n;
    s.armed = s.attention;
}

// One poll counted outside the quiet visit; true when it is the periodic
// pump's. An armed countdown counts it too, so it still ends on the visit
// before the pump's, which is then at least one poll away.
bool poll_tick() {
    ++s.poll_counter;
    if (s.attention) {
        --s.attention;
        --s.armed;  // the quiet visits not yet counted stay as many
        return false;
    }
    return ((s.poll_counter + s.armed) & PERIODIC_MASK) == 0;
}

// The end of a full visit: the countdown is armed with the quiet visits left
// before the periodic pump's when nothing needs a full visit, else it stays 0
// (while a rare flag is up it is 0 already, raising one forced it: the
// callers skip the call). A visit that leaves it at 0 touches nothing, so a
// run of full visits (masked polls) pays only the test.
inline void arm_quiet_visits(const CpuContext* ctx) {
    const bool quiet = pending_lines() == 0 &&
                       (ctx->cop0[CPU_COP0_SR] & ctx->cop0[CPU_COP0_CAUSE] & CAUSE_SW) == 0 &&
                       (idle_skip_switch == 0 || (idle_skip_switch > 0 && s.resume_latch == 0));
    if (!quiet) {
        if (s.attention) safe_point_attention_force();
        return;
    }
    settle_quiet_visits();
    s.attention = s.armed = static_cast<u32>(~s.poll_counter) & PERIODIC_MASK;
}

u32 check_pc() { return s.resume_latch ? s.resume_latch : s.hint_pc; }

void interrupt_check() {
    s.last_hint_pc = check_pc();
    s.last_check_cycle = clock_now();
    ++s.check_nesting;
    ++s.total_checks;
}

void periodic_pump() { dbg_server_pump(); }

// The shell's work at a clean instruction boundary, in this order.
void run_executors(CpuContext* ctx, u32 pc) {
    savestate_execute_pending(ctx, pc);
    netplay_safe_point_hook(ctx, pc);
    selfcheck_snapshot_window(ctx, pc);
    rb_exception_hook(ctx, pc);
}

// The executors and the request pump of every 16384th poll or check.
void periodic_work(CpuContext* ctx, u32 pc) {
    run_executors(ctx, pc);
    periodic_pump();
}

void set_delivery_state(u16 v) {
    if (v != s.delivery_state && (v & 0x200)) dbg_event_ring_record(4, static_cast<u8>(v & 0xFF), 0);
    s.delivery_state = v;
}

void lower_check_nesting() {
    if (s.check_nesting > 0) --s.check_nesting;
}

// A pc the guest can be returned to: word-aligned, in RAM or in the ROM window.
bool pc_resumable_for_epc(u32 p) {
    if (p == 0 || (p & 3)) return false;
    if ((p & 0x1FFFFFFFu) < mem_ram_size()) return true;
    return (p & 0x1FF80000u) == 0x1FC00000u;
}

// The handler address: BEV's ROM vector, or the first two words of the
// kernel's stub decoded as LUI r,hi followed by ADDIU r,r,lo or ORI r,r,lo on
// the same register. Any other stub is entered at the stub itself.
u32 exception_vector(CpuContext* ctx) {
    if (sr_of(ctx) & SR_BEV) return BEV_VECTOR;
    const u32 w0 = ctx->mem.read32(EXCEPTION_STUB);
    const u32 w1 = ctx->mem.read32(EXCEPTION_STUB + 4);
    const u32 rt0 = (w0 >> 16) & 31;
    const u32 op1 = w1 >> 26;
    const u32 rs1 = (w1 >> 21) & 31;
    const u32 rt1 = (w1 >> 16) & 31;
    const bool lui = (w0 >> 26) == 0x0F && ((w0 >> 21) & 31) == 0;
    if (!lui || rs1 != rt0 || rt1 != rt0 || (op1 != 0x09 && op1 != 0x0D)) return EXCEPTION_STUB;
    const u32 hi = w0 << 16;
    const u32 vector = op1 == 0x09 ? hi + static_cast<u32>(static_cast<s32>(static_cast<s16>(w1 & 0xFFFF)))
                                   : hi | (w1 & 0xFFFF);
    if (rt1 != 0) ctx->gpr[rt1] = vector;
    return vector;
}

// PSX_SAME_THREAD_RESTORE, read once a run: -1..3; a negative mode becomes 3
// while the rollback self-check or netplay runs, else 1.
int same_thread_restore_mode() {
    if (s.restore_mode < -1) {
        const s64 v = env_int("PSX_SAME_THREAD_RESTORE", -1);
        s.restore_mode = (v >= -1 && v <= 3) ? static_cast<int>(v) : -1;
    }
    if (s.restore_mode >= 0) return s.restore_mode;
    return selfcheck_active() || netplay_session_active() ? 3 : 1;
}

// PSX_EXC_CLEAR_RESUME_LATCH: unset or empty on, else its decimal value.
bool clear_resume_latch_on_entry() {
    if (s.clear_latch < 0) {
        const auto raw = env_raw("PSX_EXC_CLEAR_RESUME_LATCH");
        s.clear_latch = (!raw || raw->empty()) ? 1 : (std::strtol(raw->c_str(), nullptr, 10) != 0);
    }
    return s.clear_latch != 0;
}

bool defer_switch_enabled() {
    static const EnvFlag flag{"PSX_DEFER_SWITCH", EnvRule::DefaultOn};
    return flag.on();
}

[[noreturn]] void jump_to_delivery(u32 code) { _longjmp(s.escape, static_cast<int>(code)); }

void process_deferred_switch(CpuContext* ctx) {
    if (!sched_use_hle()) return;
    if (s.deferred_switch_from == 0 || s.deferred_switch_to == 0 ||
        bios_current_thread(ctx) != s.deferred_switch_from) {
        s.deferred_switch_pending = 0;
        s.deferred_switch_from = s.deferred_switch_to = 0;
        safe_point_rare_refresh();
        return;
    }
    const u32 pc = s.last_hint_pc;
    if (s.resume_reason != 0 || pc == 0 || (pc & 3) || !cpu_pc_resumable(pc)) return;
    if (overlay_in_shadow()) return;
    const u32 from = s.deferred_switch_from;
    const u32 to = s.deferred_switch_to;
    s.deferred_switch_pending = 0;
    s.deferred_switch_from = s.deferred_switch_to = 0;
    safe_point_rare_refresh();
    save_context_to_tcb(ctx, from, pc);
    bios_set_current_thread(ctx, to);
    cpu_set_interp_active(0);
    s.hint_pc = 0;
    sched_escape(ESCAPE_THREAD_SWITCH, to);
}

void deliver(CpuContext* ctx);
[[gnu::always_inline]] inline void safe_point(CpuContext* ctx);
void safe_point_tail(CpuContext* ctx, bool full);

// The full look of a visit inside a handler with interrupts off, the visit
// counted and no cycles waiting.
[[gnu::noinline]] void masked_handler_look_full(CpuContext* ctx, u32 next_pc) {
    const u32 prev = s.hint_pc;
    s.hint_pc = next_pc;
    clock_idle_skip_check(ctx, next_pc);
    s.hint_pc = prev;
}

// A visit inside a handler with interrupts off, where nothing can be
// delivered: only the idle skip looks, at a poll, whose visits all come after
// its read. Most looks only note a pass inside the poll's iteration, and save
// no registers.
[[gnu::always_inline]] static inline void masked_handler_look(CpuContext* ctx, u32 pc) {
    if (safe_point_masked_look_due() && !clock_idle_skip_note_in_handler(ctx, pc)) masked_handler_look_full(ctx, pc);
}

// The visit inside a handler with interrupts off, as safe_point makes it
// (the commit runs no delivery and leaves SR alone, so SR may be read before
// it), without arming the quiet visits (a delivery is a rare flag).
[[gnu::noinline]] void masked_handler_visit_committing(CpuContext* ctx, u32 next_pc) {
    const u32 prev = s.hint_pc;
    s.hint_pc = next_pc;
    clock_commit_pending();
    ++s.visits;
    masked_handler_look(ctx, next_pc);
    s.hint_pc = prev;
}

// With no cycles waiting the commit does nothing: most visits then only
// count, or note a pass inside the poll's iteration, and save no registers.
// Kept apart from the other visits, so that it saves none for them either.
[[gnu::noinline]] void masked_handler_visit(CpuContext* ctx, u32 next_pc) {
    if (guest_clock.pending != 0) return masked_handler_visit_committing(ctx, next_pc);
    ++s.visits;
    masked_handler_look(ctx, next_pc);
}

// The full visit arms the quiet ones when it ends.
[[gnu::noinline]] void safe_point_with_hint_full(CpuContext* ctx, u32 next_pc) {
    const u32 prev = s.hint_pc;
    s.hint_pc = next_pc;
    safe_point(ctx);
    s.hint_pc = prev;
    if (s.rare == 0) arm_quiet_visits(ctx);
}

// Inline: the visits it chooses between are out of line, so the quiet visit
// saves no registers.
inline void safe_point_with_hint(CpuContext* ctx, u32 next_pc) {
    if (s.in_exception && !(sr_of(ctx) & SR_IEC) && !guest_clock.budget_mode && !s.test_hook)
        masked_handler_visit(ctx, next_pc);
    else
        safe_point_with_hint_full(ctx, next_pc);
}

// The idle skip's look at the loop that runs from `hint`.
inline void idle_skip_look(CpuContext* ctx, u32 hint) {
    s.last_hint_pc = hint;
    s.last_check_cycle = clock_now();
    clock_idle_skip_check(ctx, hint);
}

// An idle visit with no line pending is counted and done (true); false when
// a line is pending, and the visit goes on to the interrupt check.
inline bool idle_visit_done(CpuContext* ctx) {
    if (pending_lines() != 0) return false;
    ++s.idle_visits;
    if (poll_tick()) periodic_work(ctx, s.hint_pc);
    return true;
}

// The visit the inline test leaves to the idle skip alone (nothing else is
// due, as it found): the idle branch of safe_point without its other tests.
[[gnu::noinline]] void safe_point_idle_look_full(CpuContext* ctx, u32 next_pc) {
    const u32 prev = s.hint_pc;
    s.hint_pc = next_pc;
    ++s.visits;
    idle_skip_look(ctx, next_pc);
    if (!idle_visit_done(ctx)) safe_point_tail(ctx, false);  // the skip reached an interrupt
    s.hint_pc = prev;
}

}  // namespace

// --- queries -----------------------------------------------------------------

bool cpu_in_exception() { return s.in_exception != 0; }
int cpu_exception_nesting() { return s.nesting; }
bool cpu_pc_resumable(u32 pc) { return pc != 0 && pc != EXCEPTION_SENTINEL; }

void cpu_set_hint_pc(u32 pc) {
    if (pc == 0 || (pc & 3)) return;
    s.hint_pc = s.last_hint_pc = pc;
}

void cpu_clear_hints() {
    s.hint_pc = s.last_hint_pc = 0;
    s.last_check_cycle = ~0ull;
}

void cpu_set_resume_latch(u32 pc, u32 reason) {
    if (pc) safe_point_attention_force();
    s.resume_latch = pc;
    s.resume_reason = pc ? reason : 0;
}

u32 cpu_resume_latch() { return s.resume_latch; }
u32 cpu_resume_reason() { return s.resume_reason; }
bool cpu_rfe_pending() { return s.rfe_pending != 0; }

const u64* const safe_point_last_check_cycle = &s.last_check_cycle;
const u32* const safe_point_last_hint_pc = &s.last_hint_pc;

bool cpu_safe_point_done(u32 pc) { return safe_point_done_inline(pc); }

void cpu_safe_point_on_entry(CpuContext* ctx, u32 pc) {
    if (!cpu_safe_point_done(pc)) cpu_safe_point_at(ctx, pc);
}

ExceptionStatus cpu_exception_status() {
    settle_quiet_visits();
    return {s.in_exception,       s.nesting,       s.exit_kind,     s.rfe_pending,
            s.epc_at_entry,       s.entry_count,   s.cooldown_until, s.delivery_state,
            s.hint_pc,            s.last_hint_pc,  s.deferred_switch_pending,
            s.deferred_switch_from, s.deferred_switch_to, s.masked_polls, s.reentry_blocks,
            s.visits,             s.idle_visits,   s.total_checks,  s.poll_counter,
            s.decisions,          s.deliveries,    s.last_check_cycle, s.checks_since_vblank,
            s.nestgate_depth,     s.nestgate_rfepend, s.nestgate_escreason, s.nestgate_iec,
            s.vblank_deliveries,  s.cdrom_deliveries};
}

void cpu_safe_point_set_test_hook(SafePointTestHook hook) {
    s.test_hook = hook;
    safe_point_rare_refresh();
}

// --- lifecycle ---------------------------------------------------------------

void cpu_exception_reset() {
    power_on();
    vblank_reset();
}

void cpu_checks_since_vblank_clear() { s.checks_since_vblank = 0; }

void cpu_exception_state_reset() {
    safe_point_attention_force();
    cpu_exception_abandon();
    s.total_checks = 0;
    s.checks_since_vblank = 0;
    s.poll_counter = 0;
    s.epc_at_entry = 0;
    s.cooldown_until = 0;
    s.resume_latch = 0;
    s.resume_reason = 0;
    s.deferred_switch_pending = 0;
    s.deferred_switch_from = s.deferred_switch_to = 0;
    safe_point_rare_refresh();
    cpu_clear_hints();
    gpu_clear_frame_hook_pending();
    vblank_rebase_sio();
}

void cpu_exception_abandon() {
    s.in_exception = 0;
    safe_point_rare_refresh();
    s.nesting = 0;
    s.rfe_pending = 0;
    s.exit_kind = 0;
    s.pending_exit = 0;
    s.delivering_fiber = nullptr;
    s.check_nesting = 0;
}

// --- exits -------------------------------------------------------------------

void cpu_exception_escape() {
    overlay_before_context_switch(s.entry_count);
    if (s.delivering_fiber && s.delivering_fiber != psx_fiber_current()) {
        s.pending_exit = 1;
        psx_fiber_switch(s.delivering_fiber);
        // Control comes back here only to carry out a run-loop escape.
        sched_fiber_escape_check();
        __builtin_trap();
    }
    jump_to_delivery(1);
}

void cpu_take_pending_exit() {
    if (s.pending_exit == 0 || s.delivering_fiber != psx_fiber_current()) return;
    const u32 code = s.pending_exit;
    s.pending_exit = 0;
    overlay_before_context_switch(s.entry_count);
    jump_to_delivery(code);
}

void cpu_exception_mark_thread_switch_exit() {
    s.exit_kind = EXIT_THREAD_SWITCH;
    s.rfe_pending = 0;
}

extern "C" {

void cpu_note_rfe(void) {
    SERVICE_NOTE("cpu_note_rfe", 0, 0, 0, 0, 0, 0);
    if (s.in_exception != 1) return;
    s.rfe_pending = 1;
    if (s.exit_kind != EXIT_SENTINEL) s.exit_kind = EXIT_RFE;
}

void cpu_exception_return_check(CpuContext* ctx) {
    SERVICE_NOTE("cpu_exception_return_check", 0, 0, 0, 0, 0, 0);
    if (!s.rfe_pending || s.in_exception != 1 || ctx->pc == EXCEPTION_SENTINEL ||
        s.delivering_fiber != psx_fiber_current())
        return;
    s.rfe_pending = 0;
    if (s.exit_kind == EXIT_SENTINEL) s.exit_kind = EXIT_RFE;
    overlay_before_context_switch(s.entry_count);
    jump_to_delivery(1);
}

void cpu_guest_longjmp_exit(void) {
    SERVICE_NOTE("cpu_guest_longjmp_exit", 0, 0, 0, 0, 0, 0);
    if (s.in_exception != 1) return;
    if (s.delivering_fiber && s.delivering_fiber != psx_fiber_current()) {
        s.pending_exit = 2;
        psx_fiber_switch(s.delivering_fiber);
        sched_fiber_escape_check();
        __builtin_trap();
    }
    jump_to_delivery(2);
}

// --- the safe point ----------------------------------------------------------

// The quiet visit (safe_point_quiet_visit) reads and counts these cells, here
// and inline in compiled units.
static_assert(PERIODIC_MASK == SAFE_POINT_PERIODIC_MASK);
static_assert(CAUSE_SW == 0x300u);
SafePointQuiet* const safe_point_quiet = &s;

void safe_point_rare_refresh() {
    s.rare = static_cast<u32>(service_trace_on | s.in_exception | s.deferred_switch_pending | lockstep_active |
                              lockstep_trace_mode | precise_slice_running | guest_clock.idle_suppress) |
             guest_clock.budget_mode | (s.test_hook != nullptr ? 1u : 0u);
    if (s.rare) safe_point_attention_force();
}

void safe_point_attention_force() {
    settle_quiet_visits();
    s.attention = s.armed = 0;
}

// Most looks only note a visit inside the tracked loop's iteration. That
// visit is counted as the quiet one counts it (the countdown joins it to the
// counters), and the full look is left for the rest; 1 when the visit was
// such a note, and so as quiet as a quiet visit. The look is made only where
// the inline test has just found it due: the countdown armed (so no line is
// pending and no delivery runs: raising an enabled line or entering a
// delivery ends it), the skip on, no cycles waiting (so the clock reads its
// cycles).
[[gnu::noinline]] int cpu_safe_point_idle_look(CpuContext* ctx, u32 next_pc) {
    if (clock_idle_skip_note_interior(next_pc)) {
        s.last_hint_pc = next_pc;
        s.last_check_cycle = guest_clock.cycles;
        --s.attention;
        return 1;
    }
    safe_point_idle_look_full(ctx, next_pc);
    return 0;
}

void cpu_safe_point_at(CpuContext* ctx, u32 next_pc) {
    SERVICE_NOTE("cpu_safe_point_at", 1, next_pc, 0, 0, 0, 0);
    // The visit inside a handler with interrupts off and no cycles waiting,
    // whose look is not due (masked_handler_visit's common case) only
    // counts: it is made here, with no call. A delivery is a rare flag, so
    // the countdown is 0 there and the inline test below would find the
    // full visit.
    if (safe_point_masked_count(ctx)) return;
    const int kind = safe_point_visit_kind(ctx, next_pc);
    if (kind == SAFE_POINT_QUIET) return;
    if (kind == SAFE_POINT_IDLE_LOOK) {
        cpu_safe_point_idle_look(ctx, next_pc);
        return;
    }
    safe_point_with_hint(ctx, next_pc);
}

int cpu_safe_point_visit(CpuContext* ctx, u32 next_pc, int kind) {
    // Nothing traces: the test found no trace switch on.
    if (kind == SAFE_POINT_IDLE_LOOK) return cpu_safe_point_idle_look(ctx, next_pc);
    cpu_safe_point_at(ctx, next_pc);
    return 0;
}

void cpu_safe_point(CpuContext* ctx) {
    SERVICE_NOTE("cpu_safe_point", 1, ctx->pc, 0, 0, 0, 0);
    safe_point(ctx);
    if (s.rare == 0) arm_quiet_visits(ctx);
}

}  // extern "C"

namespace {

[[gnu::always_inline]] inline void safe_point(CpuContext* ctx) {
    if (guest_clock.budget_mode) return;
    clock_commit_pending();
    ++s.visits;
    if (s.test_hook) s.test_hook(ctx, s.hint_pc ? s.hint_pc : ctx->pc);
    const u32 sr = sr_of(ctx);
    u32 pending = pending_lines();
    if (!s.in_exception && !s.deferred_switch_pending && pending && (~sr & (SR_IEC | SR_IM2))) {
        ++s.masked_polls;
        if (poll_tick()) periodic_work(ctx, s.hint_pc);
        return;
    }
    u32 sw = sr & cause_of(ctx) & CAUSE_SW;
    bool full = false;
    if (s.in_exception) {
        if (!(sr & SR_IEC)) {
            masked_handler_look(ctx, s.hint_pc);
            return;
        }
        full = true;
    } else if ((pending | sw) == 0 && !s.deferred_switch_pending) {
        if (clock_idle_skip_enabled()) idle_skip_look(ctx, check_pc());
        if (idle_visit_done(ctx)) return;  // else the skip reached an interrupt: the fast path below
    } else if (s.deferred_switch_pending || pending == 0) {
        full = true;
    }
    safe_point_tail(ctx, full);
}

// The interrupt check of a visit that is not idle, and the decision to
// deliver; `full` adds the VBlank check, the executors and a deferred switch.
void safe_point_tail(CpuContext* ctx, bool full) {
    if (full) {
        interrupt_check();
        if ((s.total_checks & PERIODIC_MASK) == 0) periodic_pump();
        clock_vblank_check();
        if (pending_lines() == 0) clock_idle_skip_check(ctx, s.last_hint_pc);
        if (!s.in_exception) {
            run_executors(ctx, s.last_hint_pc);
            if (s.deferred_switch_pending) process_deferred_switch(ctx);
            ++s.checks_since_vblank;
        }
        if (irq_stat() != s.last_noted_stat) {
            s.last_noted_stat = irq_stat();
            dbg_event_ring_record(5, 0, s.last_noted_stat);
        }
    } else {
        interrupt_check();
        if ((s.total_checks & PERIODIC_MASK) == 0) periodic_work(ctx, s.last_hint_pc);
    }
    // Decide.
    ++s.decisions;
    const u32 pending = pending_lines();
    const u32 sr_now = sr_of(ctx);
    const u32 sw = sr_now & cause_of(ctx) & CAUSE_SW;
    if ((pending | sw) == 0) {
        set_delivery_state(DELIVERY_IDLE);
        lower_check_nesting();
        return;
    }
    if (s.in_exception &&
        (s.nesting >= 2 || s.rfe_pending || s.exit_kind != EXIT_RUNNING || !(sr_now & SR_IEC))) {
        ++s.reentry_blocks;
        if (s.nesting >= 2)
            ++s.nestgate_depth;
        else if (s.rfe_pending)
            ++s.nestgate_rfepend;
        else if (s.exit_kind != EXIT_RUNNING)
            ++s.nestgate_escreason;
        else
            ++s.nestgate_iec;
        set_delivery_state(DELIVERY_HELD);
        lower_check_nesting();
        return;
    }
    if (s.cooldown_until) {
        if (clock_now() < s.cooldown_until) {
            set_delivery_state(DELIVERY_COOLDOWN);
            lower_check_nesting();
            return;
        }
        s.cooldown_until = 0;
    }
    if (!(sr_now & SR_IEC)) {
        set_delivery_state(DELIVERY_IEC_CLEAR);
        lower_check_nesting();
        return;
    }
    if (((sr_now & SR_IM2) && pending) || sw) {
        // A shadow run's native pass unwinds instead: the interpreter pass
        // before it has taken the guest's exceptions for real.
        if (overlay_shadow_note_exception()) {
            set_delivery_state(DELIVERY_HELD);
            lower_check_nesting();
            return;
        }
        deliver(ctx);
        return;
    }
    set_delivery_state(DELIVERY_MASKED);
    lower_check_nesting();
}

}  // namespace

namespace {

// The saved state of the delivery frame; kept whole so the frame holds only
// trivially destructible data.
struct DeliveryFrame {
    u32 gpr[32];
    u32 hi, lo;
    u32 thread_at_entry;
    u32 stat_at_entry;
    u32 sr_before_push;
    u64 cycle_at_entry;
    u8 outer_in_exception;
    PsxFiber* outer_fiber;
    u32 outer_pending_exit;
    int outer_phase;
    u32 outer_latch;
    u32 outer_reason;
    int outer_dispatch_depth;
    s32 outer_call_depth;
    u32 host_call_depth;
    u64 context_seq;
    int outer_interp_active;
    ModHookContext hook_context;
    jmp_buf outer_escape;
};

bool restore_registers(const DeliveryFrame& f, CpuContext* ctx, u32 exit_kind, u32 t1) {
    const u32 t0 = f.thread_at_entry;
    const u32 epc = s.epc_at_entry;
    const bool same_pc = epc != 0 && ((ctx->pc ^ epc) & 0x1FFFFFFFu) == 0;
    if (exit_kind == EXIT_SENTINEL) return true;
    if (epc == EXCEPTION_SENTINEL && t0 != 0 && t1 == t0 && (exit_kind == EXIT_RFE || exit_kind == EXIT_THREAD_SWITCH)) {
        if (sched_restore_pending()) {
            const u32 pc = s.hint_pc ? s.hint_pc : s.last_hint_pc;
            if (pc) ctx->pc = pc;
        } else {
            ctx->pc = 0;
        }
        return true;
    }
    switch (same_thread_restore_mode()) {
        case 3: return (exit_kind == EXIT_RFE || exit_kind == EXIT_THREAD_SWITCH) && t0 != 0 && t1 == t0;
        case 2: return same_pc && t0 != 0 && t1 == t0;
        case 1: return same_pc;
        default: return false;
    }
}

void deliver(CpuContext* ctx) {
    DeliveryFrame f;
    u32 p = check_pc();
    set_delivery_state(DELIVERY_ACTIVE);
    dbg_event_ring_record(1, 0, p);
    lockstep_note_interrupt();
    ++s.deliveries;
    if (pending_lines() & (1u << IRQ_VBLANK)) ++s.vblank_deliveries;
    if (pending_lines() & (1u << IRQ_CDROM)) ++s.cdrom_deliveries;
    const u32 take_pc = (p == 0 && sched_restore_pending()) ? ctx->pc : p;

    f.outer_in_exception = s.in_exception;
    ++s.nesting;
    s.in_exception = 1;
    safe_point_rare_refresh();

    u32& cause = cause_of(ctx);
    cause &= ~CAUSE_EXCCODE;
    irq_update_cause();
    f.sr_before_push = sr_of(ctx);
    sr_of(ctx) = sr_push(sr_of(ctx));
    s.rfe_pending = 0;

    if (p == 0 && sched_restore_pending()) p = ctx->pc;
    if (pc_resumable_for_epc(p)) {
        ctx->cop0[CPU_COP0_EPC] = p;
        s.exit_kind = EXIT_RUNNING;
    } else {
        mem_host_write32(EXCEPTION_SENTINEL, 0);
        ctx->cop0[CPU_COP0_EPC] = EXCEPTION_SENTINEL;
        s.exit_kind = EXIT_SENTINEL;
    }
    s.epc_at_entry = ctx->cop0[CPU_COP0_EPC];
    f.context_seq = irq_context_open(ctx, f.sr_before_push, take_pc, s.epc_at_entry);

    std::memcpy(f.gpr, ctx->gpr, sizeof f.gpr);
    f.hi = ctx->hi;
    f.lo = ctx->lo;
    f.thread_at_entry = bios_current_thread(ctx);
    f.stat_at_entry = irq_stat();
    f.cycle_at_entry = clock_now();

    const u32 vector = exception_vector(ctx);

    f.outer_fiber = s.delivering_fiber;
    s.delivering_fiber = psx_fiber_current();
    f.outer_pending_exit = s.pending_exit;
    s.pending_exit = 0;
    if (overlay_shadow_bail) {
        ++s.stale_bails;
        overlay_shadow_bail = 0;
    }
    f.outer_interp_active = cpu_interp_active();
    cpu_set_interp_active(0);
    f.outer_phase = cpu_exec_phase;
    cpu_exec_phase = 3;
    f.outer_latch = s.resume_latch;
    f.outer_reason = s.resume_reason;
    if (clear_resume_latch_on_entry()) {
        s.resume_latch = 0;
        s.resume_reason = 0;
    }
    f.outer_dispatch_depth = dispatch_depth;
    dispatch_depth = 0;
    f.outer_call_depth = guest_clock.call_depth;
    std::memcpy(f.outer_escape, s.escape, sizeof(jmp_buf));
    mod_hook_context_save(&f.hook_context);
    f.host_call_depth = cpu_host_call_depth();
    ++s.entry_count;

    // Everything the arrivals need was fixed above; nothing below the
    // _setjmp changes a local before a jump can return here.
    const int code = _setjmp(s.escape);
    if (code != 0) {
        mod_hook_context_restore(&f.hook_context);
        cpu_set_host_call_depth(f.host_call_depth);
        dispatch_depth = 0;
    }
    if (code == 0)
        bios_backend_dispatch(ctx, vector);
    else if (code == 2) {
        irq_context_note_redirect(f.context_seq);
        bios_backend_dispatch(ctx, ctx->pc);
    }

    // Exit.
    s.delivering_fiber = f.outer_fiber;
    s.pending_exit = f.outer_pending_exit;
    cpu_set_interp_active(f.outer_interp_active);
    std::memcpy(s.escape, f.outer_escape, sizeof(jmp_buf));
    if (clear_resume_latch_on_entry()) {
        s.resume_latch = f.outer_latch;
        s.resume_reason = f.outer_reason;
    }
    cpu_exec_phase = f.outer_phase;
    dispatch_depth = f.outer_dispatch_depth;
    guest_clock.call_depth = f.outer_call_depth;

    const u32 t1 = bios_current_thread(ctx);
    const bool restore = restore_registers(f, ctx, s.exit_kind, t1);
    irq_context_close(f.context_seq, ctx, s.exit_kind, t1 == f.thread_at_entry, restore);
    if (restore) {
        std::memcpy(ctx->gpr, f.gpr, sizeof f.gpr);
        ctx->hi = f.hi;
        ctx->lo = f.lo;
    }
    // The return from the exception, with the interrupted code's registers.
    if (s.exit_kind == EXIT_RFE) sched_parity_note(ctx, PARITY_RFE, ctx->pc, ctx->pc);
    s.rfe_pending = 0;
    s.exit_kind = EXIT_RUNNING;
    if (!(sr_of(ctx) & SR_IEC)) sr_of(ctx) = sr_pop(sr_of(ctx));
    s.in_exception = f.outer_in_exception;
    safe_point_rare_refresh();
    if (s.nesting > 0) --s.nesting;

    const u32 stat = irq_stat();
    if ((stat & irq_mask()) && stat == f.stat_at_entry)
        s.cooldown_until = clock_now() + COOLDOWN_UNACKED;
    else if ((stat & irq_mask() & (1u << IRQ_SIO0)) ||
             ((f.stat_at_entry & (1u << IRQ_SIO0)) && !(stat & (1u << IRQ_SIO0))))
        s.cooldown_until = 0;
    else
        s.cooldown_until = clock_now() + COOLDOWN_ACKED;

    lower_check_nesting();
    if (f.outer_in_exception) return;

    // A thread switch made by the handler.
    const u32 t0 = f.thread_at_entry;
    if (!sched_use_hle() || t0 == 0 || t1 == 0 || t1 == t0 || bios_tcb_valid(ctx, t1) != TCB_IN_USE) return;
    if (overlay_in_shadow()) {
        overlay_shadow_note_exception();
        return;
    }
    const u32 epc = s.epc_at_entry;
    const bool nested_code = overlay_call_depth != 0 || f.outer_dispatch_depth != 0;
    if (defer_switch_enabled() && (epc & 0x1FFF0000u) != 0 && nested_code && epc != 0 &&
        epc != EXCEPTION_SENTINEL && (epc & 3) == 0) {
        std::memcpy(ctx->gpr, f.gpr, sizeof f.gpr);
        ctx->hi = f.hi;
        ctx->lo = f.lo;
        sr_of(ctx) = f.sr_before_push;
        ctx->pc = epc;
        bios_set_current_thread(ctx, t0);
        s.deferred_switch_from = t0;
        s.deferred_switch_to = t1;
        s.deferred_switch_pending = 1;
        safe_point_rare_refresh();
        s.hint_pc = 0;
        return;
    }
    s.hint_pc = 0;
    cpu_set_interp_active(0);
    sched_escape(ESCAPE_THREAD_SWITCH, t1);
}

}  // namespace

// --- the interrupt horizon ---------------------------------------------------

u32 clock_cycles_to_irq() {
    const u32 mask = irq_mask();
    u32 best = 0xFFFFFFFFu;
    if (mask & 1u) best = clock_cycles_to_vblank();
    best = std::min(best, timer_cycles_to_event(mask));
    best = std::min(best, cdrom_cycles_to_event(mask));
    best = std::min(best, dma_cycles_to_irq(mask));
    best = std::min(best, sio_cycles_to_event(mask));
    return best;
}
