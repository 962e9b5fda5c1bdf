// Branches, jumps and calls of the interpreter: the delay slot, nested calls
// into compiled code and the checks when such a call comes back.
#include "compiled/game_module.h"
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "config/title_profile.h"
#include "core/cpu/cpu_state.h"
#include "core/cpu/resume.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/interp_internal.h"
#include "core/interp/lockstep.h"
#include "core/memory/bus.h"
#include "core/memory/code_query.h"
#include "modules/bios_backend.h"
#include "modules/overlay_runtime.h"
#include "platform/host_stack.h"

#include <cstdlib>

using namespace interp_detail;

namespace {

constexpr u32 kReg31 = 31;
constexpr u32 kRegSp = 29;
constexpr u32 kNestedPhase = 3;

const char* const kMsgDelaySlot = "control-transfer in delay slot";

struct MixedSettings {
    int owner = -1;     // PSX_MIXED_OWNER: -1 unread
    u32 limit = 0;      // PSX_MIXED_STACK_KB in bytes
};

MixedSettings mixed{};

// The environment is read once, since later calls return as soon as owner has left -1. Only a
// leading '0' switches the owner off, so "0" and "01" both give 0, while an unset or empty
// variable gives 1.
void read_mixed_settings() {
    if (mixed.owner >= 0) return;
    const auto owner = env_raw("PSX_MIXED_OWNER");
    mixed.owner = owner && !owner->empty() && (*owner)[0] == '0' ? 0 : 1;
    const auto kb = env_raw("PSX_MIXED_STACK_KB");
    u64 value = 700;
    if (kb && !kb->empty()) {
        value = std::strtoull(kb->c_str(), nullptr, 10);
        // Text that is not a number parses as 0 and ends up here too, so the smallest limit is 64
        // KB. Unset or empty keeps 700, which is 716800 bytes.
        if (value < 65) value = 64;
    }
    // The cap keeps the product inside 32 bits: 0x3FFFFF * 1024 is 0xFFFFFC00, and one more KB
    // would wrap to 0.
    mixed.limit = static_cast<u32>(value > 0x3FFFFFu ? 0x3FFFFFu : value) * 1024u;
}

// Runs the delay slot at pc + 4 (or raises the abort when it is a transfer).
void run_delay_slot(CpuContext* ctx, u32 pc) {
    const u32 slot = pc + 4;
    const u32 w = interp_fetch(slot);
    if (is_control_transfer(w)) {
        raise_abort(slot, w, kMsgDelaySlot);
        return;
    }
    u32 ignored;
    // The slot's own successor is dropped, because the transfer that owns the slot decides where
    // control goes.
    interp_step(ctx, slot, w, &ignored);
    ++interp_counters.instructions;
}

// After a nested call that left the pc at 0: did the callee come back to the
// call's return address with the caller's stack?
bool return_check(CpuContext* ctx, u32 return_pc, u32 call_sp) {
    if (bail_pending) {
        if (ctx->pc == return_pc && ctx->gpr[kRegSp] == call_sp) {
            bail_pending = 0;
            ++bail_resolved;
            ctx->pc = 0;
            return true;
        }
        return false;
    }
    // The callee returned through $ra, so both values must still be those of this call. On a
    // difference the guest has gone somewhere else: the pc takes the real $ra and the pending bail
    // makes the host callers unwind instead of continuing after the call.
    const u32 ra = ctx->gpr[kReg31], sp = ctx->gpr[kRegSp];
    if (sp != call_sp || ra != return_pc) {
        bail_pending = 1;
        ++bail_first;
        dispatch_record_segment_miss(return_pc, call_sp, ra, sp);
        ctx->pc = ra;
        return false;
    }
    return true;
}

u32 masked_physical(u32 address) {
    const u32 p = address & 0x1FFFFFFFu;
    return p < MEM_RAM_STORAGE ? (p & mem_ram_mask) : p;
}

// A JAL or JALR with rd 31: the callee runs as a nested call unless it can be
// interpreted in the same loop. *outcome tells the call/return watch which
// way it went.
int handle_call(CpuContext* ctx, u32 pc, u32 target, bool jal, u32* next, u32* outcome) {
    // In these modes compiled code must not run in place of single steps, so the call becomes a
    // plain jump and the stepping loop carries on at the target. A lockstep replay depends on this
    // to see the callee's instructions one by one.
    if (lockstep_active || precise_slice_running || dispatch_in_run_window(pc)) {
        *outcome = CALLRET_NOT_NESTED;
        ctx->pc = target;
        return 1;
    }
    const u32 return_pc = pc + 8;
    // Taken after the delay slot has run, so a slot that lowers the stack pointer is already
    // included in the value the return check compares.
    const u32 call_sp = ctx->gpr[kRegSp];
    // Zero marks "no destination": if the pc is nonzero afterwards, the callee left towards
    // another address.
    ctx->pc = 0;
    int ran = interp_run_mixed(ctx, target);
    u32 base = CALLRET_MIXED_BAIL;
    if (!ran) {
        ctx->pc = 0;
        ran = overlay_dispatch(ctx, target);
        base = CALLRET_NATIVE_BAIL;
    }
    // The outcome is set before each test, so an early return reports the stage reached: base for
    // a bail, then one more for each check passed, up to base + 3 when the return checks out.
    if (ran) {
        *outcome = base;
        if (bail_pending) return 1;
        *outcome = base + 1;
        if (ctx->pc != 0) return 1;
        *outcome = base + 2;
        if (!return_check(ctx, return_pc, call_sp)) return 1;
        *outcome = base + 3;
        if (dispatch_resume_check(ctx, return_pc, RESUME_NESTED_CALL_RETURNED)) {
            *outcome |= CALLRET_REDIRECTED;
            return 1;
        }
        *next = return_pc;
        return 0;
    }
    // The first 64 KB are left to the backend. A JAL target must also hold a decodable
    // instruction, while a JALR target is accepted without that test.
    if (masked_physical(target) >= 0x10000u && mem_needs_interp(target) &&
        (!jal || interp_valid_instruction(interp_fetch(target)))) {
        *outcome = CALLRET_IN_PLACE;
        ctx->pc = target;
        return 1;
    }
    ctx->pc = 0;
    const int phase = cpu_exec_phase;
    cpu_exec_phase = kNestedPhase;
    bios_backend_call(ctx, target, return_pc);
    cpu_exec_phase = phase;
    *outcome = CALLRET_BACKEND_BAIL;
    if (bail_pending) return 1;
    *outcome = CALLRET_BACKEND_ELSEWHERE;
    if (ctx->pc != 0) return 1;
    *outcome = CALLRET_BACKEND_COMPLETED;
    ctx->pc = return_pc;
    // The pc already holds the return address here, so a safe point that leaves it alone counts as
    // a normal return below.
    if (!cpu_safe_point_done(return_pc)) dispatch_safe_point(ctx, RESUME_NESTED_CALL_RETURNED, return_pc);
    if (bail_pending) return 1;
    // The segment bits are ignored: 0x80010008 and 0xA0010008 differ only by 0x20000000, which the
    // mask removes, so both mean that the call returned.
    if (ctx->pc == 0 || ((ctx->pc ^ return_pc) & 0x1FFFFFFFu) == 0) {
        ctx->pc = 0;
        *next = return_pc;
        return 0;
    }
    *outcome |= CALLRET_REDIRECTED;
    return 1;
}

}  // namespace

namespace interp_detail {

bool branch_taken(const CpuContext* ctx, u32 w) {
    const s32 a = static_cast<s32>(ctx->gpr[rs_of(w)]);
    switch (op_of(w)) {
        case OP_BEQ: return ctx->gpr[rs_of(w)] == ctx->gpr[rt_of(w)];
        case OP_BNE: return ctx->gpr[rs_of(w)] != ctx->gpr[rt_of(w)];
        case OP_BLEZ: return a <= 0;
        case OP_BGTZ: return a > 0;
        // Only bit 0 of rt picks the condition; whether the branch links is settled by the rt >=
        // 16 test in exec_branch.
        default: return (rt_of(w) & 1u) ? a >= 0 : a < 0;  // REGIMM: BGEZ(AL) / BLTZ(AL)
    }
}

int exec_branch(CpuContext* ctx, u32 pc, u32 w, bool taken) {
    // The link is written whether or not the branch is taken. The decision came in as an argument,
    // so a linking branch that tests $31 still used the old value.
    if (op_of(w) == OP_REGIMM && rt_of(w) >= 16) set_reg(ctx, kReg31, pc + 8);
    run_delay_slot(ctx, pc);
    // The offset counts words from the delay slot: at 0x80010000 an immediate of 0xFFFF gives
    // 0x80010004 - 4, a branch to itself.
    ctx->pc = taken ? pc + 4 + (simm_of(w) << 2) : pc + 8;
    return 1;
}

int exec_transfer(CpuContext* ctx, u32 pc, u32 w, u32* next) {
    const u32 op = op_of(w);
    if (op == OP_SPECIAL) {
        // The target is read before the link and the delay slot, since either may overwrite the
        // source register.
        const u32 target = ctx->gpr[rs_of(w)];
        if (target & 3u) return address_error(ctx, pc, target, EXC_ADDRESS_LOAD);
        if (funct_of(w) == F_JR) {
            run_delay_slot(ctx, pc);
            ctx->pc = target;
            return 1;
        }
        const u32 rd = rd_of(w);
        set_reg(ctx, rd, pc + 8);
        run_delay_slot(ctx, pc);
        const bool watched = dbg_callret_watch_active() && dispatch_call_watch_open(ctx, pc, target);
        u32 outcome = CALLRET_IN_PLACE;
        int result = 1;
        // The return check compares $31, so a JALR that links elsewhere cannot be nested and is
        // treated as a jump.
        if (rd != kReg31)
            ctx->pc = target;
        else
            result = handle_call(ctx, pc, target, false, next, &outcome);
        if (watched) dispatch_call_watch_close(ctx, outcome);
        return result;
    }
    if (op == OP_J || op == OP_JAL) {
        // The top four bits come from the delay slot's address. The word 0x0C004000 at 0x80010000
        // has index 0x4000, giving 0x10000 and the target 0x80010000.
        const u32 target = ((pc + 4) & 0xF0000000u) | ((w & 0x3FFFFFFu) << 2);
        if (op == OP_JAL) set_reg(ctx, kReg31, pc + 8);
        run_delay_slot(ctx, pc);
        if (op == OP_J) {
            ctx->pc = target;
            return 1;
        }
        u32 outcome;
        return handle_call(ctx, pc, target, true, next, &outcome);
    }
    return exec_branch(ctx, pc, w, branch_taken(ctx, w));
}

}  // namespace interp_detail

int interp_run_mixed(CpuContext* ctx, u32 pc) {
    if (pc == title_profile.fixed_entry_b) dispatch_count_mixed_entry();
    if (!game_module_entry_valid(pc)) return 0;
    read_mixed_settings();
    // With too much host stack in use nothing is run. The result is still 1, with the pc at the
    // entry and a bail pending, so callers unwind and the guest can continue there from a
    // shallower stack.
    if (mixed.owner && host_stack_in_use() > mixed.limit) {
        ctx->pc = pc;
        bail_pending = 1;
        return 1;
    }
    dispatch_mixed_enter();
    lockstep_function_arm(ctx, pc);
    const int phase = cpu_exec_phase;
    cpu_exec_phase = kNestedPhase;
    const int ran = game_module_dispatch(ctx, pc);
    cpu_exec_phase = phase;
    // Finish runs even when the dispatch returned 0, because the arm call before it may have
    // raised the nesting level.
    lockstep_function_finish(ctx, pc, ran);
    dispatch_mixed_leave();
    return ran;
}

u32 interp_mixed_stack_limit() {
    read_mixed_settings();
    return mixed.limit;
}

namespace interp_detail {
void reset_mixed_settings() { mixed = MixedSettings{}; }
}  // namespace interp_detail
