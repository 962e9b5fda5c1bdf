/*
 * Executes guest MIPS instructions one at a time. interp_step picks the variant of step with or
 * without site hooks; step settles any delayed load, accounts for the fetch, then hands the word
 * to the exec_ routine for its opcode class. The routines defined here return 0 when execution can
 * go on at *next, and 1 when ctx->pc was set to something else or an abort was recorded. Registers
 * live in CpuContext, but the delayed load and the abort record live in the file-wide st, so
 * saving a context alone does not save a load still in flight.
 */
#include "core/interp/interp.h"

#include "compiled/game_module.h"
#include "compiled/runtime_cells.h"
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/clock/insn_timing.h"
#include "core/cpu/faults.h"
#include "core/cpu/resume.h"
#include "core/cpu/safe_point.h"
#include "core/cpu/safe_point_cells.h"
#include "core/gte/gte.h"
#include "core/interp/exec_maps.h"
#include "core/interp/interp_internal.h"
#include "core/interp/lockstep.h"
#include "core/interp/site_hooks.h"
#include "core/memory/bus.h"
#include "core/memory/timing.h"
#include "core/pgxp/pgxp_hooks.h"
#include "mods/mod_hooks.h"
#include "mods/mod_interp.h"

#include <cstring>

using namespace interp_detail;

namespace {

struct InterpState {
    // At most one load waits here, so a second one forces the first into its register (see the end
    // of step).
    InterpDelayedLoad delayed;
    // Describes the latest instruction that could not be executed; count goes on growing when the
    // raised flag is cleared.
    InterpAbort abort;
};

InterpState st{};

// Guest RAM, taken from the memory bus once (its storage never moves).
u8* const g_ram = mem_ram_base();

constexpr u32 kRomPhys = 0x1FC00000u;
constexpr u32 kRomSize = 0x80000u;
constexpr u32 kKernelEnd = 0x10000u;

// The abort record keeps only the pointer to its message, so these must outlive it, as string
// literals do.
const char* const kMsgRegimm = "REGIMM rt";
const char* const kMsgCop0 = "COP0 op";
const char* const kMsgCop2 = "COP2 op";
const char* const kMsgOpcode = "primary opcode";

// Dropping the top three bits makes the cached and uncached views of an address equal. The ROM
// test needs one compare because the subtraction is unsigned: 0xBFC00180 becomes 0x1FC00180,
// offset 0x180, inside the ROM, while an address below the ROM wraps to a huge offset and fails.
inline bool in_bios_or_kernel(u32 pc) {
    const u32 p = pc & 0x1FFFFFFFu;
    return p < kKernelEnd || p - kRomPhys < kRomSize;
}

// Masks the address so that mirrors of RAM land on the same storage byte.
inline u32 ram_offset(u32 p) { return p & mem_ram_mask; }

// The slot is emptied after the write, so a value is delivered once and pending reads false
// afterwards.
void write_delayed(CpuContext* ctx) {
    set_reg(ctx, st.delayed.reg, st.delayed.value);
    st.delayed = InterpDelayedLoad{};
}

// The per-instruction charge and the compiled-style load commit.
inline void charge(CpuContext* ctx, u32 mask) {
    // A nonzero count for the last loaded register means this instruction overlaps that load: it
    // uses up one unit of the count instead of costing a cycle.
    u8& open = ctx->load_absorb[ctx->load_absorb_index];
    if (open)
        --open;
    else if (!lockstep_active || lockstep_replay_charges)
        cpu_add_cycles(1);
    // Each set bit names a register the instruction uses; its remaining overlap is dropped. Bit 0
    // is masked out first, so the entry of register 0 is left alone. m &= m - 1 removes the lowest
    // set bit each round.
    for (u32 m = mask & ~1u; m; m &= m - 1) ctx->load_absorb[__builtin_ctz(m)] = 0;
    // The previous load becomes current only here, after the cycle was charged, so its overlap
    // starts with the following instruction.
    const u32 r = ctx->load_pending_reg;
    ctx->load_absorb[r] = static_cast<u8>(ctx->load_pending_absorb);
    ctx->load_fudge = static_cast<u8>(r);
    ctx->load_absorb_index = static_cast<u8>(ctx->load_absorb_index | (r & 31u));
    ctx->load_pending_reg = CPU_NO_REG;
}

// The load-delay step of the RAM fast path (as compiled code's unit loads).
inline void ram_load_timing(CpuContext* ctx, u32 rt, u32 mask) {
    // With the load delay switched off, a fast-path load adds no cycles and leaves the overlap
    // state untouched.
    if (!mem_load_delay_enabled()) return;
    u8& open = ctx->load_absorb[ctx->load_absorb_index];
    if (open)
        --open;
    else
        cpu_add_cycles(1);
    for (u32 m = mask & ~1u; m; m &= m - 1) ctx->load_absorb[__builtin_ctz(m)] = 0;
    // The order matters: the earlier load has to be committed before the pending fields are reused
    // for this one below.
    u32 r = ctx->load_pending_reg;
    if (r == rt) r = 0;  // the pending load is overwritten by this one
    ctx->load_absorb[r] = static_cast<u8>(ctx->load_pending_absorb);
    ctx->load_fudge = static_cast<u8>(r);
    ctx->load_absorb_index = static_cast<u8>(ctx->load_absorb_index | (r & 31u));
    // A new load ends the overlap of the one before it, so the count is cleared and the index
    // returns to 0 before the new cost is added.
    ctx->load_absorb[ctx->load_absorb_index] = 0;
    ctx->load_absorb_index = 0;
    ctx->load_pending_absorb = 5;
    // The cost is 5 cycles, or 7 when load_fudge has bit 5 set: 32 >> 4 is 2, and 5 | 2 is 7.
    // Register numbers 0 to 31 lack that bit and give 5.
    cpu_add_cycles(5u | ((ctx->load_fudge >> 4) & 2u));
    ctx->load_pending_reg = static_cast<u8>(rt);
}

// Direct RAM access is taken only when no memory hook is on and the address is below the RAM
// storage limit; other loads go to the timed bus routine, which gets rt and mask so that it can do
// the load timing itself.
u32 load32(CpuContext* ctx, u32 address, u32 rt, u32 mask) {
    const u32 p = address & 0x1FFFFFFFu;
    if (mem_hook_mode || p >= MEM_RAM_STORAGE) return mem_load32_timed(ctx, address, rt, mask);
    ram_load_timing(ctx, rt, mask);
    u32 v;
    std::memcpy(&v, g_ram + ram_offset(p), 4);
    return v;
}

// The halfword comes back zero-extended; exec_memory applies the sign for LH.
u32 load16(CpuContext* ctx, u32 address, u32 rt, u32 mask) {
    const u32 p = address & 0x1FFFFFFFu;
    if (mem_hook_mode || p >= MEM_RAM_STORAGE) return mem_load16_timed(ctx, address, rt, mask);
    ram_load_timing(ctx, rt, mask);
    u16 v;
    std::memcpy(&v, g_ram + ram_offset(p), 2);
    return v;
}

// The fetch timing of the instruction at pc.
inline void fetch_timing(CpuContext* ctx, u32 pc) {
    // During lockstep the fetch is not timed unless charges are being replayed, the same condition
    // charge uses for its cycle.
    if ((lockstep_active && !lockstep_replay_charges) || !cpu_icache_enabled()) return;
    // The tags cover 4 KiB, one per instruction word, and hold the full pc. For pc 0x80010004
    // entry 1 is compared; a match adds nothing, a mismatch goes through cpu_icache_fetch.
    if (cpu_icache_tags()[(pc & 0xFFCu) >> 2] != pc) cpu_icache_fetch(ctx, pc);
}

// Marks executed RAM words in a bitmap with 32 words, or 128 bytes, to an entry. Address 0x10084
// sets bit 1 of coverage[0x201] and bit 16 of pages[0], for 4 KiB page 0x10. Misaligned addresses
// and those beyond RAM are ignored.
inline void note_coverage(u32 pc) {
    const u32 p = pc & 0x1FFFFFFFu;
    if ((pc & 3u) || p > mem_ram_mask) return;
    // Counted on each execution, so it stands before the early return for words already marked.
    ++interp_exec_maps.dirty_instructions;
    u32& word = interp_exec_maps.coverage[p >> 7];
    const u32 b = 1u << ((p >> 2) & 31u);
    if (word & b) return;
    word |= b;
    interp_exec_maps.pages[p >> 17] |= 1u << ((p >> 12) & 31u);
}

inline void alu_hook(CpuContext* ctx, u32 w, u32 result, u32 a, u32 b) {
    if (pgxp_live) pgxp_on_alu(ctx, w, result, a, b);
}

inline void alu(CpuContext* ctx, u32 w, u32 r, u32 value, u32 a, u32 b) {
    set_reg(ctx, r, value);
    alu_hook(ctx, w, value, a, b);
}

// Must run after hi and lo are written, because it passes on the results from the context.
void muldiv_hook(CpuContext* ctx, u32 w, u32 a, u32 b) {
    if (pgxp_live) pgxp_on_muldiv(ctx, w, ctx->hi, ctx->lo, a, b);
}

// Division never traps. By zero, the quotient is -1 for a dividend of zero or more and 1 for a
// negative one, and the remainder is the dividend.
void divide(CpuContext* ctx, u32 a, u32 b) {
    const s32 n = static_cast<s32>(a), d = static_cast<s32>(b);
    if (d == 0) {
        ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;
        ctx->hi = a;
    } else if (a == 0x80000000u && d == -1) {
        // 0x80000000 / -1 does not fit in 32 signed bits and is undefined in C++, so the result is
        // set by hand.
        ctx->lo = 0x80000000u;
        ctx->hi = 0;
    } else {
        ctx->lo = static_cast<u32>(n / d);
        ctx->hi = static_cast<u32>(n % d);
    }
}

void divide_unsigned(CpuContext* ctx, u32 a, u32 b) {
    if (b == 0) {
        ctx->lo = 0xFFFFFFFFu;
        ctx->hi = a;
    } else {
        ctx->lo = a / b;
        ctx->hi = a % b;
    }
}

template <bool Sites>
int exec_special(CpuContext* ctx, u32 pc, u32 w, u32* next) {
    const u32 rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
    // Both operands are copied before the destination is written, so an instruction with rd equal
    // to rs or rt still computes from, and reports to the hooks, the old values.
    const u32 a = ctx->gpr[rs], b = ctx->gpr[rt];
    switch (funct_of(w)) {
        case 0x00: charge(ctx, bit(rt) | bit(rd)); alu(ctx, w, rd, b << sa_of(w), b, sa_of(w)); return 0;
        case 0x02: charge(ctx, bit(rt) | bit(rd)); alu(ctx, w, rd, b >> sa_of(w), b, sa_of(w)); return 0;
        case 0x03:
            charge(ctx, bit(rt) | bit(rd));
            alu(ctx, w, rd, static_cast<u32>(static_cast<s32>(b) >> sa_of(w)), b, sa_of(w));
            return 0;
        case 0x04: charge(ctx, bit(rs) | bit(rt) | bit(rd)); alu(ctx, w, rd, b << (a & 31u), b, a); return 0;
        case 0x06: charge(ctx, bit(rs) | bit(rt) | bit(rd)); alu(ctx, w, rd, b >> (a & 31u), b, a); return 0;
        case 0x07:
            charge(ctx, bit(rs) | bit(rt) | bit(rd));
            alu(ctx, w, rd, static_cast<u32>(static_cast<s32>(b) >> (a & 31u)), b, a);
            return 0;
        case F_JR:
        case F_JALR: charge(ctx, bit(rs) | bit(rd)); return exec_transfer(ctx, pc, w, next);
        case F_SYSCALL:
            charge(ctx, 0);
            // The handler needs to find the address of the SYSCALL itself in ctx->pc. A nonzero pc
            // afterwards is returned as a change of control.
            ctx->pc = pc;
            cpu_syscall(ctx);
            return ctx->pc != 0 ? 1 : 0;
        case F_BREAK:
            charge(ctx, 0);
            // Game code's BREAK is no operation, as in its compiled form;
            // the kernel's and the ROM's stop the machine.
            if (!in_bios_or_kernel(pc)) return 0;
            cpu_break(ctx, (w >> 6) & 0xFFFFFu, pc);
            ctx->pc = 0;
            return 1;
        case 0x10:
            charge(ctx, bit(rd));
            // Reading hi or lo first waits for a running multiply or divide, so the cycles left
            // over from cpu_muldiv_begin are paid here.
            cpu_muldiv_wait(ctx);
            alu(ctx, w, rd, ctx->hi, ctx->hi, 0);
            return 0;
        case 0x12:
            charge(ctx, bit(rd));
            cpu_muldiv_wait(ctx);
            alu(ctx, w, rd, ctx->lo, ctx->lo, 0);
            return 0;
        case 0x11: charge(ctx, bit(rs)); ctx->hi = a; alu_hook(ctx, w, a, a, 0); return 0;
        case 0x13: charge(ctx, bit(rs)); ctx->lo = a; alu_hook(ctx, w, a, a, 0); return 0;
        case 0x18: {
            charge(ctx, bit(rs) | bit(rt));
            // Widening with sign before multiplying gives the full 64-bit product: 0xFFFFFFFF
            // times 2 is -2, so hi is 0xFFFFFFFF and lo 0xFFFFFFFE. The unsigned form below gives
            // hi 1 and the same lo.
            const u64 p = static_cast<u64>(static_cast<s64>(static_cast<s32>(a)) * static_cast<s32>(b));
            ctx->lo = static_cast<u32>(p);
            ctx->hi = static_cast<u32>(p >> 32);
            // The result is stored at once and only its latency is modelled, which depends on the
            // first operand alone.
            cpu_muldiv_begin(ctx, cpu_mult_latency(a));
            muldiv_hook(ctx, w, a, b);
            return 0;
        }
        case 0x19: {
            charge(ctx, bit(rs) | bit(rt));
            const u64 p = static_cast<u64>(a) * b;
            ctx->lo = static_cast<u32>(p);
            ctx->hi = static_cast<u32>(p >> 32);
            cpu_muldiv_begin(ctx, cpu_multu_latency(a));
            muldiv_hook(ctx, w, a, b);
            return 0;
        }
        case 0x1A:
            charge(ctx, bit(rs) | bit(rt));
            divide(ctx, a, b);
            cpu_muldiv_begin(ctx, CPU_DIV_LATENCY);
            muldiv_hook(ctx, w, a, b);
            return 0;
        case 0x1B:
            charge(ctx, bit(rs) | bit(rt));
            divide_unsigned(ctx, a, b);
            cpu_muldiv_begin(ctx, CPU_DIV_LATENCY);
            muldiv_hook(ctx, w, a, b);
            return 0;
        default: break;
    }
    // What remains are three-register operations, which share one mask; an unknown function code
    // ends in the default, which charges with no registers and aborts.
    const u32 mask = bit(rs) | bit(rt) | bit(rd);
    switch (funct_of(w)) {
        case 0x20:
        case 0x21: {
            charge(ctx, mask);
            u32 v = a + b;
            if constexpr (Sites)
                if (funct_of(w) == 0x21) site_hooks::backdrop(ctx, pc, w, &v);
            alu(ctx, w, rd, v, a, b);
            return 0;
        }
        case 0x22:
        case 0x23: {
            charge(ctx, mask);
            u32 v = a - b;
            // Function 0x22 goes straight to the special hook; 0x23 is offered to the backdrop
            // hook first and reaches the special hook only if that one declines.
            if constexpr (Sites)
                if (funct_of(w) == 0x22 || !site_hooks::backdrop(ctx, pc, w, &v)) v = site_hooks::special(ctx, pc, w, v);
            alu(ctx, w, rd, v, a, b);
            return 0;
        }
        case 0x24: charge(ctx, mask); alu(ctx, w, rd, a & b, a, b); return 0;
        case 0x25: charge(ctx, mask); alu(ctx, w, rd, a | b, a, b); return 0;
        case 0x26: charge(ctx, mask); alu(ctx, w, rd, a ^ b, a, b); return 0;
        case 0x27: charge(ctx, mask); alu(ctx, w, rd, ~(a | b), a, b); return 0;
        case 0x2A:
        case 0x2B: {
            charge(ctx, mask);
            u32 v = funct_of(w) == 0x2A ? static_cast<s32>(a) < static_cast<s32>(b) : a < b;
            if constexpr (Sites) v = site_hooks::special(ctx, pc, w, v);
            alu(ctx, w, rd, v, a, b);
            return 0;
        }
        default: charge(ctx, 0); return raise_abort(pc, w, kMsgOpcode);
    }
}

int exec_cop0(CpuContext* ctx, u32 pc, u32 w, u32 cop0_read, u32* next) {
    charge(ctx, 0);
    const u32 rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
    switch (rs) {
        case 0:
        case 2:
            set_reg(ctx, rt, cop0_read);
            // Replaces the pending load with this register and an overlap of 0, so the next charge
            // commits it without granting any free cycles.
            ctx->load_pending_reg = static_cast<u8>(rt);
            ctx->load_pending_absorb = 0;
            alu_hook(ctx, w, cop0_read, cop0_read, 0);
            return 0;
        case 4:
        case 6: {
            const u32 v = ctx->gpr[rt];
            // Only the two software interrupt bits of Cause can be written: with Cause at 0x400,
            // writing 0xFFFFFFFF gives 0x700.
            if (rd == CPU_COP0_CAUSE)
                ctx->cop0[rd] = (ctx->cop0[rd] & ~0x300u) | (v & 0x300u);
            else
                ctx->cop0[rd] = v;
            if (rd != CPU_COP0_SR && rd != CPU_COP0_CAUSE) return 0;
            safe_point_cop0_written(ctx);
            const u32 sr = ctx->cop0[CPU_COP0_SR];
            // Goes on only if a software interrupt is both requested and unmasked and interrupts
            // are enabled in bit 0 of SR; otherwise the write is complete.
            if (!(sr & ctx->cop0[CPU_COP0_CAUSE] & 0x300u) || !(sr & 1u)) return 0;
            // The write has taken effect, so an interrupt accepted here has to resume at the next
            // instruction. The latch holds that address only for the duration of the safe point,
            // and a changed ctx->pc shows that control went elsewhere.
            ctx->pc = pc + 4;
            const u32 saved_reason = cpu_resume_reason();
            cpu_set_resume_latch(pc + 4, saved_reason);
            cpu_safe_point(ctx);
            cpu_set_resume_latch(0, RESUME_NONE);
            if (ctx->pc != pc + 4) return 1;
            *next = pc + 4;
            return 0;
        }
        default: break;
    }
    if (rs == 16 && funct_of(w) == 0x10) {
        u32& sr = ctx->cop0[CPU_COP0_SR];
        // Return from exception pops the mode stack: bits 2 to 5 move down to bits 0 to 3, and
        // bits 4 and 5 stay. Low bits 110100 become 111101.
        sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        cpu_note_rfe();
        return 0;
    }
    return raise_abort(pc, w, kMsgCop0);
}

int exec_cop2(CpuContext* ctx, u32 pc, u32 w) {
    charge(ctx, 0);
    const u32 rs = rs_of(w), rt = rt_of(w), rd = rd_of(w);
    // With the top bit of rs set the word is a coprocessor command, whose low 25 bits are passed
    // on; otherwise rs selects a register move.
    if (rs >= 16) {
        gte_command(ctx, w & 0x1FFFFFFu);
        return 0;
    }
    u32 v;
    switch (rs) {
        case 0:
        case 2:
            // A move out of the coprocessor has its own wait, which is told the target register;
            // moves in use the plain wait. Both come before the register access.
            cpu_gte_move_wait(ctx, rt);
            v = rs == 0 ? gte_read_data(ctx, rd) : gte_read_ctrl(ctx, rd);
            set_reg(ctx, rt, v);
            break;
        case 4:
        case 6:
            cpu_gte_wait(ctx);
            v = ctx->gpr[rt];
            if (rs == 4)
                gte_write_data(ctx, rd, v);
            else
                gte_write_ctrl(ctx, rd, v);
            break;
        default: return raise_abort(pc, w, kMsgCop2);
    }
    if (pgxp_live) pgxp_on_cop2(ctx, w, v, 0);
    return 0;
}

inline void load_hook(CpuContext* ctx, u32 w, u32 address, u32 value) {
    if (pgxp_live) pgxp_on_load(ctx, w, address, value);
}

inline void store_hook(CpuContext* ctx, u32 w, u32 address, u32 value) {
    if (pgxp_live) pgxp_on_store(ctx, w, address, value);
}

// Loads skip charge, since the timed load routines take the mask and do that work. An alignment
// fault returns before any load, leaving the target register unchanged.
template <bool Sites>
int exec_memory(CpuContext* ctx, u32 pc, u32 w) {
    const u32 rs = rs_of(w), rt = rt_of(w);
    const u32 address = ctx->gpr[rs] + simm_of(w);
    const u32 mask = bit(rs);
    u32 v;
    switch (op_of(w)) {
        case OP_LB:
            v = static_cast<u32>(static_cast<s32>(static_cast<s8>(mem_load8_timed(ctx, address, rt, mask))));
            break;
        case OP_LBU: v = mem_load8_timed(ctx, address, rt, mask) & 0xFFu; break;
        case OP_LH:
            if (address & 1u) return address_error(ctx, pc, address, EXC_ADDRESS_LOAD);
            v = static_cast<u32>(static_cast<s32>(static_cast<s16>(load16(ctx, address, rt, mask))));
            break;
        case OP_LHU:
            if (address & 1u) return address_error(ctx, pc, address, EXC_ADDRESS_LOAD);
            v = load16(ctx, address, rt, mask) & 0xFFFFu;
            break;
        case OP_LW:
            if (address & 3u) return address_error(ctx, pc, address, EXC_ADDRESS_LOAD);
            v = load32(ctx, address, rt, mask);
            break;
        case OP_LWL: {
            // Merges with the current value of rt, which step has already brought up to date if a
            // delayed load to the same register was waiting.
            const u32 m = load32(ctx, address & ~3u, rt, mask), cur = ctx->gpr[rt];
            const u32 shift = 8 * (3 - (address & 3u));
            // With address & 3 equal to 1 the shift is 16: memory 0x44332211 and register
            // 0xAABBCCDD give 0x2211CCDD. A shift of 0 takes the whole word, as the mask would
            // otherwise be shifted by 32, which is undefined.
            v = shift ? (m << shift) | (cur & (0xFFFFFFFFu >> (32 - shift))) : m;
            break;
        }
        case OP_LWR: {
            const u32 m = load32(ctx, address & ~3u, rt, mask), cur = ctx->gpr[rt];
            const u32 shift = 8 * (address & 3u);
            // The mirror case: with address & 3 equal to 1 the shift is 8, and the same values
            // give 0xAA443322.
            v = shift ? (m >> shift) | (cur & (0xFFFFFFFFu << (32 - shift))) : m;
            break;
        }
        default: return 0;
    }
    // The hook may replace the value of LH, LHU and LW before it reaches the register, so the load
    // hook below sees the replaced value too.
    if constexpr (Sites)
        if (op_of(w) == OP_LH || op_of(w) == OP_LHU || op_of(w) == OP_LW) v = site_hooks::load(pc, w, v);
    set_reg(ctx, rt, v);
    load_hook(ctx, w, address, v);
    return 0;
}

template <bool Sites>
int exec_store(CpuContext* ctx, u32 pc, u32 w) {
    const u32 rs = rs_of(w), rt = rt_of(w);
    charge(ctx, bit(rs) | bit(rt));
    const u32 address = ctx->gpr[rs] + simm_of(w);
    u32 v = ctx->gpr[rt];
    if constexpr (Sites)
        if (op_of(w) == OP_SH) v = site_hooks::store_half(pc, v);
    // Set before the alignment checks, so it also names a store that faults.
    last_store_pc = pc;
    switch (op_of(w)) {
        case OP_SB: ctx->mem.write8(address, v & 0xFFu); break;
        case OP_SH:
            if (address & 1u) return address_error(ctx, pc, address, EXC_ADDRESS_STORE);
            ctx->mem.write16(address, v & 0xFFFFu);
            break;
        case OP_SW:
            if (address & 3u) return address_error(ctx, pc, address, EXC_ADDRESS_STORE);
            ctx->mem.write32(address, v);
            break;
        case OP_SWL: {
            const u32 m = ctx->mem.read32(address & ~3u);
            const u32 shift = 8 * (3 - (address & 3u));
            // Read, merge and write back the aligned word: with address & 3 equal to 1, memory
            // 0x44332211 and register 0xAABBCCDD store 0x4433AABB.
            ctx->mem.write32(address & ~3u, shift ? (m & (0xFFFFFFFFu << (32 - shift))) | (v >> shift) : v);
            break;
        }
        case OP_SWR: {
            const u32 m = ctx->mem.read32(address & ~3u);
            const u32 shift = 8 * (address & 3u);
            // For the same address and values the shift is 8 and 0xBBCCDD11 is stored.
            ctx->mem.write32(address & ~3u, shift ? (m & (0xFFFFFFFFu >> (32 - shift))) | (v << shift) : v);
            break;
        }
        default: break;
    }
    store_hook(ctx, w, address, v);
    return 0;
}

int exec_cop2_memory(CpuContext* ctx, u32 pc, u32 w) {
    charge(ctx, 0);
    const u32 rt = rt_of(w);
    const u32 address = ctx->gpr[rs_of(w)] + simm_of(w);
    // Coprocessor registers may be read or replaced only once a running command is done, so both
    // directions wait first.
    cpu_gte_wait(ctx);
    if (op_of(w) == OP_LWC2) {
        const u32 v = mem_load32_cop2(ctx, address);
        gte_write_data(ctx, rt, v);
        if (pgxp_live) pgxp_on_cop2(ctx, w, v, address);
        return 0;
    }
    last_store_pc = pc;
    const u32 v = gte_read_data(ctx, rt);
    ctx->mem.write32(address, v);
    pgxp_note_sxy_store(address, rt);
    if (pgxp_live) pgxp_on_cop2(ctx, w, v, address);
    return 0;
}

template <bool Sites>
int exec_immediate(CpuContext* ctx, u32 pc, u32 w) {
    const u32 rs = rs_of(w), rt = rt_of(w);
    const u32 a = ctx->gpr[rs];
    const u32 se = simm_of(w), ze = imm_of(w);
    // This opcode has no source register, so only rt goes into the mask and the hooks get zero
    // operands.
    if (op_of(w) == 0x0F) {
        charge(ctx, bit(rt));
        u32 v = ze << 16;
        if constexpr (Sites) v = site_hooks::immediate(ctx, pc, w, v);
        alu(ctx, w, rt, v, 0, 0);
        return 0;
    }
    charge(ctx, bit(rs) | bit(rt));
    // b is the operand reported to the hooks: sign-extended by default, replaced by the
    // zero-extended form for the logical operations.
    u32 v, b = se;
    switch (op_of(w)) {
        case 0x08:
        case 0x09:
            v = a + se;
            if constexpr (Sites)
                if (!site_hooks::backdrop(ctx, pc, w, &v)) v = site_hooks::immediate(ctx, pc, w, v);
            break;
        case 0x0A: v = static_cast<s32>(a) < static_cast<s32>(se); break;
        // The immediate is sign-extended and then compared as unsigned, so 0xFFFF stands for
        // 0xFFFFFFFF.
        case 0x0B: v = a < se; break;
        case 0x0C: v = a & ze; b = ze; break;
        case 0x0D: v = a | ze; b = ze; break;
        case 0x0E: v = a ^ ze; b = ze; break;
        default: return 0;
    }
    if constexpr (Sites) {
        const u32 op = op_of(w);
        if (op == 0x0A || op == 0x0B || op == 0x0D) v = site_hooks::immediate(ctx, pc, w, v);
    }
    alu(ctx, w, rt, v, a, b);
    return 0;
}

}  // namespace

InterpCounters interp_counters{};

namespace interp_detail {

// Leaves ctx->pc alone; the caller learns of the abort from the result 1 and from interp_abort.
int raise_abort(u32 pc, u32 word, const char* message) {
    st.abort.raised = 1;
    st.abort.pc = pc;
    st.abort.word = word;
    st.abort.message = message;
    ++st.abort.count;
    return 1;
}

int address_error(CpuContext* ctx, u32 pc, u32 address, u32 code) {
    ctx->cop0[8] = address;
    u32& cause = ctx->cop0[CPU_COP0_CAUSE];
    // Clears the branch-delay bit 31 and the exception code in bits 2 to 6, then inserts the new
    // code.
    cause = (cause & 0x7FFFFF83u) | (code << 2);
    u32& sr = ctx->cop0[CPU_COP0_SR];
    // Pushes the mode stack two bits up, which turns interrupts off and enters kernel mode: low
    // bits 000011 become 001100. The RFE in exec_cop0 undoes this.
    sr = (sr & ~0x3Fu) | ((sr << 2) & 0x3Fu);
    ctx->cop0[CPU_COP0_EPC] = pc;
    // Bit 22 of SR chooses between the exception vector in ROM and the one in RAM.
    ctx->pc = (sr & (1u << 22)) ? 0xBFC00180u : 0x80000080u;
    return 1;
}

}  // namespace interp_detail

namespace {

// One instruction; Sites: the title's site hooks are asked on the way.
template <bool Sites>
[[gnu::always_inline]] inline int step(CpuContext* ctx, u32 pc, u32 w, u32* next) {
    const u32 op = op_of(w);
    InterpDelayedLoad& dl = st.delayed;
    // Gives a queued load its one-instruction delay. If instruction N loads, N+1 finds armed
    // clear, sets it and still sees the old register; N+2 finds it set and gets the value. LWL and
    // LWR to the same register take the value early because they merge with it.
    if (dl.pending) {
        if (dl.armed)
            write_delayed(ctx);
        else if ((op == OP_LWL || op == OP_LWR) && rt_of(w) == dl.reg)
            write_delayed(ctx);
        else
            dl.armed = 1;
    }
    if (mod_hooks_active) mod_instruction_hook(ctx, pc, w);
    const bool bios_load = op >= OP_LB && op <= OP_LWR && rt_of(w) != 0 && in_bios_or_kernel(pc);
    // Read after the delayed write above, so a change caused by this instruction can be told from
    // the delivery of an earlier load.
    const u32 old_value = ctx->gpr[rt_of(w)];
    if constexpr (Sites) site_hooks::clamp(ctx, pc, w);
    note_coverage(pc);
    *next = pc + 4;
    // Taken before the fetch timing and the charge, so a COP0 read returns the register as it was
    // when the instruction began.
    const u32 cop0_read = op == OP_COP0 ? ctx->cop0[rd_of(w)] : 0;
    fetch_timing(ctx, pc);

    int result;
    switch (op) {
        case OP_SPECIAL: result = exec_special<Sites>(ctx, pc, w, next); break;
        case OP_REGIMM:
        case OP_J:
        case OP_JAL:
        case OP_BEQ:
        case OP_BNE:
        case OP_BLEZ:
        case OP_BGTZ: {
            const u32 rt = rt_of(w);
            u32 mask = 0;
            if (op == OP_REGIMM) {
                // Only the two sign tests and their linking forms, 16 and 17, are accepted; the
                // linking forms also add register 31 to the mask.
                if (rt != 0 && rt != 1 && rt != 16 && rt != 17) {
                    charge(ctx, 0);
                    return raise_abort(pc, w, kMsgRegimm);
                }
                mask = bit(rs_of(w)) | (rt >= 16 ? bit(31) : 0);
            } else if (op == OP_JAL) {
                mask = bit(31);
            } else if (op == OP_BEQ || op == OP_BNE) {
                mask = bit(rs_of(w)) | bit(rt);
            } else if (op != OP_J) {
                mask = bit(rs_of(w));
            }
            charge(ctx, mask);
            if constexpr (Sites) {
                if (op != OP_J && op != OP_JAL) {
                    result = exec_branch(ctx, pc, w, site_hooks::branch(ctx, pc, w, branch_taken(ctx, w)));
                    break;
                }
            }
            result = exec_transfer(ctx, pc, w, next);
            break;
        }
        case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F:
            result = exec_immediate<Sites>(ctx, pc, w);
            break;
        case OP_COP0: result = exec_cop0(ctx, pc, w, cop0_read, next); break;
        case OP_COP2: result = exec_cop2(ctx, pc, w); break;
        case OP_LB: case OP_LH: case OP_LWL: case OP_LW: case OP_LBU: case OP_LHU: case OP_LWR:
            result = exec_memory<Sites>(ctx, pc, w);
            break;
        case OP_SB: case OP_SH: case OP_SWL: case OP_SW: case OP_SWR:
            result = exec_store<Sites>(ctx, pc, w);
            break;
        case OP_LWC2:
        case OP_SWC2: result = exec_cop2_memory(ctx, pc, w); break;
        default: charge(ctx, 0); return raise_abort(pc, w, kMsgOpcode);
    }

    if (bios_load) {
        const u32 rt = rt_of(w);
        const u32 value = ctx->gpr[rt];
        // Only loads in the ROM or the low 64 KiB get here: the old value is put back and the new
        // one queued. If the value did not change there is nothing to delay.
        if (value != old_value) {
            // An earlier load to another register would be due before the next instruction anyway,
            // so it is delivered now to free the slot. One to the same register is simply
            // replaced.
            if (dl.pending && dl.reg != rt && dl.reg != 0) write_delayed(ctx);
            set_reg(ctx, rt, old_value);
            dl = InterpDelayedLoad{rt, value, 0, 1};
        }
    }
    return result;
}

// Kept out of line so that the hook variant does not enlarge the usual path in interp_step.
[[gnu::noinline]] int step_with_sites(CpuContext* ctx, u32 pc, u32 w, u32* next) {
    return step<true>(ctx, pc, w, next);
}

}  // namespace

int interp_step(CpuContext* ctx, u32 pc, u32 w, u32* next) {
    if (__builtin_expect(interp_site_flags != 0, 0)) return step_with_sites(ctx, pc, w, next);
    return step<false>(ctx, pc, w, next);
}

u32 interp_fetch(u32 address) {
    const u32 p = address & 0x1FFFFFFFu;
    // Addresses past the RAM storage are folded back into it by mask, which is a true wrap when
    // MEM_RAM_STORAGE is a power of two. The low two bits are dropped below, so a misaligned
    // address yields the word containing it.
    const u32 off = p < MEM_RAM_STORAGE ? (p & mem_ram_mask) : (p & (MEM_RAM_STORAGE - 1));
    u32 v;
    std::memcpy(&v, g_ram + (off & ~3u), 4);
    return v;
}

// Checks opcodes, SPECIAL functions and REGIMM conditions only. COP0 and COP2 sub-operations are
// not examined, so a word accepted here can still end in an abort.
bool interp_valid_instruction(u32 w) {
    const u32 op = op_of(w);
    switch (op) {
        case OP_SPECIAL: {
            const u32 f = funct_of(w);
            return f == 0x00 || (f >= 0x02 && f <= 0x04) || (f >= 0x06 && f <= 0x09) || f == 0x0C || f == 0x0D ||
                   (f >= 0x10 && f <= 0x13) || (f >= 0x18 && f <= 0x1B) || (f >= 0x20 && f <= 0x27) || f == 0x2A ||
                   f == 0x2B;
        }
        case OP_REGIMM: {
            const u32 rt = rt_of(w);
            return rt == 0 || rt == 1 || rt == 16 || rt == 17;
        }
        default:
            return (op >= 0x02 && op <= 0x10) || op == 0x12 || (op >= 0x20 && op <= 0x26) ||
                   (op >= 0x28 && op <= 0x2B) || op == 0x2E || op == 0x30 || op == 0x32 || op == 0x38 || op == 0x3A;
    }
}

// Delivers a waiting load at once, armed or not. Needed before anything outside the interpreter
// relies on the registers.
void interp_flush_load_delay(CpuContext* ctx) {
    if (st.delayed.pending) write_delayed(ctx);
    ctx->gpr[0] = 0;
}

// Discards the waiting value without writing it; use the flush above when the register must
// receive it.
void interp_clear_load_delay() { st.delayed = InterpDelayedLoad{}; }
bool interp_load_delay_pending() { return st.delayed.pending != 0; }

void interp_save_load_delay(InterpDelayedLoad* out) {
    if (out) *out = st.delayed;
}

void interp_restore_load_delay(const InterpDelayedLoad* in) {
    if (in) st.delayed = *in;
}

// Restarts the distance since the last safe point: instructions run from here on are the total
// minus the mark.
void interp_mark_step_count() {
    interp_counters.safe_point_mark = interp_counters.instructions;
    interp_counters.poll = 0;
}

const InterpAbort& interp_abort() { return st.abort; }
// Lowers the flag only; the address, word, message and count stay readable.
void interp_clear_abort() { st.abort.raised = 0; }

// Drops a waiting load without delivering it and, unlike interp_clear_abort, also zeroes the abort
// count.
void interp_reset() {
    st = InterpState{};
    interp_counters = InterpCounters{};
    reset_mixed_settings();
}
