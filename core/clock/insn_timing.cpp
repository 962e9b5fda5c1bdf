/*
 * Computes how many cycles multiplies and GTE commands take, and stalls the CPU when a result is
 * wanted too early. Starting an operation stores an absolute ready cycle in the CpuContext; a
 * later wait compares it with guest_clock.cycles and charges the difference. Pending cycles are
 * committed before either step, because the comparison needs an up-to-date clock. Latencies are
 * scaled when the operation starts, so the stall itself is charged unscaled.
 */
#include "core/clock/insn_timing.h"

#include "compiled/service_trace.h"
#include "core/clock/clock.h"
#include "modules/datashard/datashard.h"

#include <array>

namespace {

// Indexed by the leading zero bits of (operand | 0x400): 0..21.
constexpr std::array<u8, 22> kMultLatency = [] {
    std::array<u8, 22> t{};
    // Magnitudes from 0x100000 up take 14 cycles, 0x800 to 0xFFFFF take 10, and smaller ones 7.
    for (int i = 0; i < 22; ++i) t[i] = i <= 11 ? 14 : i <= 20 ? 10 : 7;
    return t;
}();

// Commands not listed keep latency 0.
constexpr std::array<u8, 64> kGteLatency = [] {
    std::array<u8, 64> t{};
    const std::pair<int, int> ops[] = {
        {0x00, 14}, {0x01, 14}, {0x06, 7},  {0x0C, 5},  {0x10, 7},  {0x11, 7},  {0x12, 7},
        {0x13, 18}, {0x14, 12}, {0x16, 43}, {0x1A, 7},  {0x1B, 16}, {0x1C, 10}, {0x1E, 13},
        {0x20, 29}, {0x28, 4},  {0x29, 7},  {0x2A, 16}, {0x2D, 4},  {0x2E, 4},  {0x30, 22},
        {0x3D, 4},  {0x3E, 4},  {0x3F, 38},
    };
    for (auto [op, cycles] : ops) t[op] = static_cast<u8>(cycles);
    return t;
}();

// The OR also keeps the argument nonzero, as __builtin_clz is undefined for 0.
u32 mult_latency_of(u32 magnitude) { return kMultLatency[__builtin_clz(magnitude | 0x400u)]; }

// A stall too long for one charge, in parts.
__attribute__((noinline)) void charge_stall_parts(u64 d) {
    while (d > 0) {
        const u32 part = d > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<u32>(d);
        clock_add_batched(part);
        d -= part;
    }
}

// A stall of d cycles: commit the batch, then add d unscaled. The common
// stall is one charge, with no loop around it.
inline void charge_stall(u64 d) {
    if (d <= 0xFFFFFFFFu) {
        if (d != 0) clock_add_batched(static_cast<u32>(d));
        return;
    }
    charge_stall_parts(d);
}

}  // namespace

// The ratio is 16.16 fixed point. At 0x18000, 5 cycles from frac 0 give 7 and carry 0x8000; the
// next 5 give 8. Each call at another ratio than 1 moves the carry, so call it once per latency.
u64 cpu_scale_latency(u32 cycles) {
    if (clock_ratio == 0x10000) return cycles;
    const u64 acc = static_cast<u64>(clock_ratio) * cycles + guest_clock.frac;
    guest_clock.frac = static_cast<u32>(acc & 0xFFFF);
    return acc >> 16;
}

u32 cpu_mult_latency(u32 rs) {
    // Negative operands are inverted, so -1 becomes 0 and takes 7 cycles.
    const u32 magnitude = rs ^ static_cast<u32>(static_cast<s32>(rs) >> 31);
    return mult_latency_of(magnitude);
}

u32 cpu_multu_latency(u32 rs) { return mult_latency_of(rs); }

u64 cpu_muldiv_begin(CpuContext* ctx, u32 cycles) {
    SERVICE_NOTE("cpu_muldiv_begin", 1, cycles, 0, 0, 0, 0);
    clock_commit_pending();
    ctx->muldiv_ready_cycle = guest_clock.cycles + cpu_scale_latency(cycles);
    return ctx->muldiv_ready_cycle;
}

void cpu_muldiv_wait(CpuContext* ctx) {
    SERVICE_NOTE("cpu_muldiv_wait", 0, 0, 0, 0, 0, 0);
    clock_commit_pending();
    const u64 ready = ctx->muldiv_ready_cycle;
    const u64 now = guest_clock.cycles;
    if (ready <= now) return;
    // One cycle short costs no stall; the ready cycle moves back to now, so a repeated wait at
    // this cycle returns above.
    if (ready == now + 1) {
        ctx->muldiv_ready_cycle = ready - 1;
        return;
    }
    const u64 d = ready - now;
    u8& absorb = ctx->load_absorb[ctx->load_absorb_index];
    // The stall uses up the slot's absorb credit: 5 less a stall of 3 leaves 2, and never below 0.
    absorb = d >= absorb ? 0 : static_cast<u8>(absorb - d);
    charge_stall(d);
}

u32 gte_op_latency(u32 command) { return kGteLatency[command & 0x3Fu]; }

// Commits the pending cycles and stalls until the GTE's result is ready.
static inline void gte_stall_until_ready(CpuContext* ctx) {
    clock_commit_pending();
    if (ctx->gte_ready_cycle > guest_clock.cycles) charge_stall(ctx->gte_ready_cycle - guest_clock.cycles);
}

void cpu_gte_wait(CpuContext* ctx) {
    if (__builtin_expect(datashard_recording != 0, 0)) datashard_poison_mmio();
    gte_stall_until_ready(ctx);
}

// The command's entry has told a recording data shard already.
u64 gte_wait_and_start(CpuContext* ctx, u32 cycles) {
    gte_stall_until_ready(ctx);
    // Counted from the clock after the stall, so commands run one after another.
    ctx->gte_ready_cycle = guest_clock.cycles + cpu_scale_latency(cycles);
    return ctx->gte_ready_cycle;
}

void cpu_gte_move_wait(CpuContext* ctx, u32 rt) {
    if (__builtin_expect(datashard_recording != 0, 0)) datashard_poison_mmio();
    clock_commit_pending();
    const u64 now = guest_clock.cycles;
    if (ctx->gte_ready_cycle > now) {
        const u64 d = ctx->gte_ready_cycle - now;
        ctx->load_pending_absorb = static_cast<u32>(d);
        charge_stall(d);
    } else {
        // Cleared so that an earlier move's stall is not kept for this register.
        ctx->load_pending_absorb = 0;
    }
    ctx->load_pending_reg = static_cast<u8>(rt);
}
