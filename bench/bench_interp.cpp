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

// The differential test program run in the interpreter alone and as compiled
// game code: interpreter guest instructions per second, and how much faster
// the compiled game form runs the same program.
#ifdef KELVANE_DIFFTEST_EXE_BENCH
#include "compiled/game_module.h"
#include "compiled/runtime_cells.h"
#include "core/cpu/irq.h"
#include "core/interp/exe_run.h"
#include "core/interp/game_entry.h"
#include "core/interp/precise_slice.h"
#include "core/memory/code_validity.h"
#include "core/memory/exe_loader.h"

#include <string>
#include <vector>

namespace {

struct DifftestBench {
    PsxExeImage image;
    std::vector<u8> text;
    const GameModuleTables* tables = nullptr;
};

// The program loaded and ready to start, in either form.
void start_program(CpuContext& ctx, DifftestBench& b, bool compiled) {
    cpu_context_init(&ctx);
    mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
    ctx.cop0[CPU_COP0_SR] |= 1u << 30;  // GTE usable
    interp_exe_load(&ctx, b.image, 0x801FFF00u);
    game_entry_reset();
    if (compiled) {
        const PsxExeHeaderFields h = exe_header_fields(b.image.header);
        mem_set_text_image(h.t_addr & 0x1FFFFFFFu, b.text.data(), static_cast<u32>(b.text.size()));
        game_entry_set_pc(h.pc0);
    }
}

// One whole run from power-on (the miss path's entry table is kept); returns
// the seconds it took, the interpreted instructions and the guest cycles.
// Warm: the program first runs once untimed and is loaded again, so the
// timed run finds the host caches holding its code rather than the
// machine reset's writes.
double run_difftest(DifftestBench& b, bool compiled, bool warm, u64* interpreted, u64* cycles) {
    clock_reset_all();
    game_entry_reset();
    mem_clear_text_image();
    mem_reset();
    mem_code_tracking_reset();
    irq_reset();
    cpu_icache_init();
    interp_reset();
    compiled_cells_reset();
    game_module_register(nullptr);
    const PsxExeHeaderFields h = exe_header_fields(b.image.header);
    mem_configure_code_layout(h.t_addr, static_cast<u32>(b.image.payload.size()), 0);
    if (compiled) game_module_register(b.tables);
    CpuContext ctx;
    start_program(ctx, b, compiled);
    if (warm) {
        interp_exe_run(&ctx, 1000000000);
        start_program(ctx, b, compiled);
    }
    const u64 first = interp_counters.instructions;
    const double t0 = bench::now_seconds();
    interp_exe_run(&ctx, 1000000000);
    const double t = bench::now_seconds() - t0;
    *interpreted = interp_counters.instructions - first;
    *cycles = clock_now();
    mem_set_sr_pointer(nullptr);
    mem_clear_text_image();
    game_module_register(nullptr);
    return t;
}

}  // namespace

BENCHMARK_FN("interp/difftest_program") {
    DifftestBench b;
    std::string message;
    b.image = exe_load_file(KELVANE_DIFFTEST_EXE_BENCH, message);
    if (!b.image.valid) {
        std::printf("interp/difftest_program: %s\n", message.c_str());
        return;
    }
    b.text = b.image.payload;
    b.tables = game_module_register(nullptr);
    // The miss path's entry table is allocated once, outside the timed runs.
    dispatch_miss_reset();
    constexpr int kRuns = 20;
    u64 n = 0, cycles_i = 0, cycles_c = 0, interp_in_compiled = 0, warm_cycles_i = 0, warm_cycles_c = 0, unused = 0;
    double ti = 0, tc = 0, warm_ti = 0, warm_tc = 0;
    for (int i = 0; i < kRuns; ++i) {
        ti += run_difftest(b, false, false, &n, &cycles_i);
        tc += run_difftest(b, true, false, &interp_in_compiled, &cycles_c);
        warm_ti += run_difftest(b, false, true, &unused, &warm_cycles_i);
        warm_tc += run_difftest(b, true, true, &unused, &warm_cycles_c);
    }
    // The compiled runs again with precise slices switched on: every block
    // start then asks for the interrupt horizon instead of one flag read.
    double ts = 0;
    u64 sliced = 0;
    precise_slice_armed = 1;
    for (int i = 0; i < kRuns; ++i) ts += run_difftest(b, true, true, &sliced, &unused);
    precise_slice_armed = 0;
    game_module_register(b.tables);
    bench::report("guest instructions per run", double(n), "insn");
    bench::report("interpreter guest instructions per second", double(n) * kRuns / ti / 1e6, "M/s");
    bench::report("compiled game form guest instructions per second", double(n) * kRuns / tc / 1e6, "M/s");
    bench::report("compiled game form with precise slices on, guest instructions per second",
                  double(n) * kRuns / ts / 1e6, "M/s");
    bench::report("instructions interpreted in slices (one run)", double(sliced), "insn");
    bench::report("compiled / interpreter speed ratio", ti / tc, "x");
    bench::report("compiled / interpreter speed ratio, after a warm-up run", warm_ti / warm_tc, "x");
    bench::report("instructions still interpreted in the compiled run", double(interp_in_compiled), "insn");
    bench::report("guest cycles equal both ways",
                  cycles_i == cycles_c && warm_cycles_i == warm_cycles_c ? 1 : 0, "bool");
}
#endif
