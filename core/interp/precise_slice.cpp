/*
 * Steps a compiled block in the interpreter when an interrupt may fall inside it, until compiled
 * code or the dispatcher can take over. cpu_precise_slice compares the cycles to the next
 * interrupt with the block's length, switches the interpreter's global state over, then alternates
 * single steps with interrupt tests. One slice delivers at most one interrupt. Afterwards the
 * saved state is put back and the address to go on at is left in the context's pc. The switch
 * starts at 0, so cpu_precise_slice_init has to run before blocks are sliced.
 */
#include "core/interp/precise_slice.h"

#include "compiled/game_module.h"
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/resume.h"
#include "core/cpu/safe_point_cells.h"
#include "core/clock/clock.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/interp.h"
#include "core/interp/lockstep.h"
#include "core/memory/code_query.h"

#include <cstdlib>

int precise_slice_running = 0;

namespace {

// Bounds a slice that reaches no address where it may stop; a pass that delivers without stepping
// counts as well.
constexpr u32 kIterationLimit = 200000;
constexpr u32 kSrIec = 1u, kSrIm2 = 1u << 10, kSoftware = 0x300u;

struct SliceSettings {
    bool read = false;
    bool always = false;
    u32 margin = 0;
};

struct SliceState {
    SliceSettings settings;
    PreciseSliceRecord record;
    PreciseSliceTestHook test_hook = nullptr;
};

SliceState sl{};

bool begins_with_one(const char* name) {
    const auto raw = env_raw(name);
    return raw && !raw->empty() && (*raw)[0] == '1';
}

// Reads the environment at the first call and keeps the answers until precise_slice_reset, so
// later changes to the variables go unseen. An absent, negative or non-numeric margin gives 0 and
// one above 32 bits is held at 0xFFFFFFFF: "-5" becomes 0, "40" stays 40.
const SliceSettings& settings() {
    if (!sl.settings.read) {
        sl.settings.read = true;
        sl.settings.always = begins_with_one("PSX_PRECISE_ALWAYS");
        const auto raw = env_raw("PSX_PRECISE_MARGIN");
        const long long v = raw && !raw->empty() ? std::strtoll(raw->c_str(), nullptr, 10) : 0;
        sl.settings.margin = v <= 0 ? 0 : (v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<u32>(v));
    }
    return sl.settings;
}

// A software request counts when the same bit, 8 or 9, is set in both SR and CAUSE, so it has
// already passed its mask here. A hardware request needs SR bit 10 as well.
bool deliverable_now(const CpuContext* ctx) {
    const u32 sr = ctx->cop0[CPU_COP0_SR];
    const u32 software = sr & ctx->cop0[CPU_COP0_CAUSE] & kSoftware;
    const bool pending = software || (irq_stat() & irq_mask());
    return pending && (sr & kSrIec) && !cpu_in_exception() && ((sr & kSrIm2) || software);
}

// The same test inside a slice: the steps' cycles are committed and the
// devices made current first, so that an event due by now has raised its
// interrupt (inside compiled code the charges would otherwise wait in the
// pending batch, and the devices for their next scheduled event).
bool deliverable_in_slice(const CpuContext* ctx) {
    clock_sync();
    return deliverable_now(ctx);
}

// Compiled code or the dispatcher can take over here.
bool dispatchable(u32 pc) {
    return !game_module_contains(pc) || mem_needs_interp(pc) || game_module_has_entry(pc);
}

// Delivers the interrupt that is deliverable at pc; the pc to go on at.
u32 deliver_at(CpuContext* ctx, u32 pc) {
    PreciseSliceRecord& r = sl.record;
    // Recorded before the dispatch, because the handler may change SR and the interrupt registers.
    r.delivery_pc = pc;
    r.delivery_stat = irq_stat();
    r.delivery_mask = irq_mask();
    r.delivery_sr = ctx->cop0[CPU_COP0_SR];
    ctx->pc = pc;
    interp_mark_step_count();
    dispatch_safe_point(ctx, RESUME_PRECISE_SLICE, pc);
    // A pc of 0 gives no address to go on at, so stepping resumes at the interrupted instruction.
    if (ctx->pc == 0) ctx->pc = pc;
    ++r.deliveries;
    return ctx->pc;
}

}  // namespace

extern "C" {

int precise_slice_armed = 0;

void cpu_precise_slice_init(void) { precise_slice_armed = begins_with_one("PSX_PRECISE_SLICE") ? 1 : 0; }

int cpu_precise_slice(CpuContext* ctx, u32 block, u32 count, u32 force) {
    if (sl.test_hook) return sl.test_hook(ctx, block, count, force);
    if (!precise_slice_armed || precise_slice_running || cpu_in_exception()) return 0;
    const SliceSettings& set = settings();
    const bool now = deliverable_now(ctx);
    if (!now && !set.always && !force) {
        // The sum is formed in 64 bits so that a large margin cannot wrap to a small limit. With
        // count 12 and margin 4, a slice starts when the next interrupt is at most 16 cycles away.
        const u64 limit = static_cast<u64>(count) + set.margin;
        if (clock_cycles_to_irq() > (limit > 0xFFFFFFFFull ? 0xFFFFFFFFull : limit)) return 0;
    }

    PreciseSliceRecord& r = sl.record;
    r.deliverable_at_entry = now ? 1 : 0;
    ++r.slices;
    ctx->pc = block;
    // These globals are shared with the rest of the interpreter. Each change of
    // precise_slice_running is followed by safe_point_rare_refresh, on entry and again on exit.
    const int saved_running = precise_slice_running, saved_active = cpu_interp_active(), saved_phase = cpu_exec_phase;
    precise_slice_running = 1;
    safe_point_rare_refresh();
    cpu_set_interp_active(1);
    cpu_exec_phase = 1;
    r.start_pc = block;
    r.start_word = interp_fetch(block);
    r.start_dirty = mem_needs_interp(block) ? 1 : 0;
    r.start_in_game = game_module_contains(block) ? 1 : 0;
    r.exit_pc = 0;
    r.reason = 0;
    r.exit_dispatchable = r.exit_dirty = r.exit_in_game = 0;
    r.stopped_after_delivery = 0;

    u32 pc = block;
    bool delivered = false;
    u32 reason = 0;
    u32 it = 0;
    while (reason == 0 && it < kIterationLimit) {
        ++it;
        // On the first pass this catches an interrupt that is already deliverable before the
        // block's first instruction; later ones are usually found by the test after each step.
        if (!delivered && deliverable_in_slice(ctx)) {
            pc = deliver_at(ctx, pc);
            if (dispatchable(pc)) {
                reason = SLICE_STOP_DISPATCHABLE;
                r.stopped_after_delivery = 1;
                break;
            }
            delivered = true;
            continue;
        }
        interp_clear_abort();
        u32 next = pc + 4;
        const int result = interp_step(ctx, pc, interp_fetch(pc), &next);
        ++interp_counters.instructions;
        ++r.instructions;
        if (interp_abort().raised) {
            interp_clear_abort();
            pc = next;
            reason = SLICE_STOP_ABORT;
            break;
        }
        const u32 np = result ? ctx->pc : next;
        // Once the interrupt has been delivered at a place without an entry, stepping goes on to
        // the first dispatchable address, reached by a jump or by falling through, and no second
        // interrupt is taken.
        if (delivered) {
            pc = np;
            if (bail_pending) reason = SLICE_STOP_BAIL;
            else if (dispatchable(pc)) reason = SLICE_STOP_DISPATCHABLE;
            continue;
        }
        const bool now_deliverable = deliverable_in_slice(ctx);
        pc = now_deliverable ? deliver_at(ctx, np) : np;
        delivered = now_deliverable;
        // Without a delivery, falling through onto a compiled entry does not end the slice: the
        // step must have returned nonzero, which also means that it left its target in ctx->pc.
        if (bail_pending) {
            reason = SLICE_STOP_BAIL;
        } else if ((result != 0 || now_deliverable) && dispatchable(pc)) {
            reason = SLICE_STOP_DISPATCHABLE;
            r.stopped_after_delivery = now_deliverable ? 1 : 0;
        }
    }
    if (reason == 0) reason = SLICE_STOP_LIMIT;

    ctx->pc = pc;
    r.exit_pc = pc;
    r.reason = reason;
    r.iterations = it;
    r.exit_dispatchable = dispatchable(pc) ? 1 : 0;
    r.exit_dirty = mem_needs_interp(pc) ? 1 : 0;
    r.exit_in_game = game_module_contains(pc) ? 1 : 0;
    precise_slice_running = saved_running;
    safe_point_rare_refresh();
    cpu_set_interp_active(saved_active);
    cpu_exec_phase = saved_phase;
    return 1;
}

}  // extern "C"

const PreciseSliceRecord& precise_slice_record() { return sl.record; }
void precise_slice_set_test_hook(PreciseSliceTestHook hook) { sl.test_hook = hook; }

void precise_slice_reset() {
    sl = SliceState{};
    precise_slice_armed = 0;
    precise_slice_running = 0;
    safe_point_rare_refresh();
}
