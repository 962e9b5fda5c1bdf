// Interpreter throughput: guest instructions per second for a loop of ALU,
// load, store and branch instructions run through the dispatch miss.
#include "bench/bench.h"

#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/cpu/context.h"
#include "core/interp/dispatch_miss.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"

#include <cstring>

namespace {

constexpr u32 kLoop = 0x800A0000u;  // overlay region: always interpreted
constexpr u32 kData = 0x800B0000u;

constexpr u32 i_type(u32 op, u32 rs, u32 rt, u32 imm) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFFu); }
constexpr u32 r_type(u32 funct, u32 rs, u32 rt, u32 rd, u32 sa = 0) {
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}

enum : u32 { T0 = 8, T1 = 9, T2 = 10, T3 = 11, T4 = 12, T5 = 13, S0 = 16, S1 = 17 };

const u32 kProgram[] = {
    i_type(0x09, T0, T0, 1),        // addiu t0, t0, 1
    i_type(0x23, S0, T1, 0),        // lw    t1, 0(s0)
    r_type(0x21, T1, T0, T2),       // addu  t2, t1, t0
    i_type(0x2B, S0, T2, 4),        // sw    t2, 4(s0)
    r_type(0x00, 0, T2, T3, 3),     // sll   t3, t2, 3
    r_type(0x26, T3, T1, T4),       // xor   t4, t3, t1
    i_type(0x0C, T4, T5, 0xFF),     // andi  t5, t4, 0xff
    i_type(0x05, T0, S1, 0xFFF8),   // bne   t0, s1, loop
    0,                              // nop
    r_type(0x08, 0, 0, 0),          // jr    zero
    0,
};

}  // namespace

BENCHMARK_FN("interp/loop") {
    clock_reset_all();
    mem_reset();
    cpu_icache_init();
    interp_reset();
    dispatch_miss_reset();
    CpuContext ctx;
    cpu_context_init(&ctx);
    std::memcpy(mem_ram_base() + (kLoop & 0x1FFFFFu), kProgram, sizeof kProgram);
    ctx.gpr[S0] = kData;
    ctx.gpr[S1] = 4000000;
    ctx.pc = kLoop;
    const u64 first = interp_counters.instructions;
    const double start = bench::now_seconds();
    while (ctx.pc != 0)
        if (!cpu_dispatch_miss(&ctx, ctx.pc, 0)) break;
    const double elapsed = bench::now_seconds() - start;
    const u64 n = interp_counters.instructions - first;
    bench::keep(ctx.gpr[T5]);
    bench::report("guest instructions per second", double(n) / elapsed / 1e6, "M/s");
    bench::report("guest cycles per instruction", double(clock_now()) / double(n), "cycles");
}
