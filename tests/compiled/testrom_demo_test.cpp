// The test ROM boots from the reset vector as compiled code through the real
// dispatcher: it copies its kernel and shell, installs the trampolines, calls
// through A0h, B0h and C0h and stops with BREAK. The test prints the function
// trace, the final registers and the guest cycle count.
#include "testrom_support.h"

#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "modules/bios_backend.h"

#include <cstdio>

namespace {

u32 kernel_sum(u32 n) {
    u32 v = 0;
    for (; n != 0; --n) {
        v += n;
        const u32 t3 = (v ^ n) << 3;
        v -= t3;
    }
    return v;
}

TEST_F(TestRom, DemoBootsTheTestRomAsCompiledCode) {
    ASSERT_EQ(bios_backend_first_builtin(), &testrom_module);
    ASSERT_EQ(bios_backend_select(bios_backend_first_builtin()), 1);
    EXPECT_EQ(cps_code_form, 1);
    ctx.gpr[kRegSp] = 0;
    bios_backend_dispatch(&ctx, 0xBFC00000u);

    std::printf("function trace:");
    int n = 0;
    for (const ServiceCall& c : service_trace_calls())
        if (c.name == "dbg_dispatch_tail_note") std::printf("%s%08X", n++ % 8 ? " " : "\n  ", c.arg[0]);
    std::printf("\nregisters:\n");
    for (int r = 0; r < 32; ++r) std::printf("  r%-2d %08X%s", r, ctx.gpr[r], r % 4 == 3 ? "\n" : "");
    std::printf("  hi %08X lo %08X pc %08X\n", ctx.hi, ctx.lo, ctx.pc);
    std::printf("guest cycles: %llu\n", static_cast<unsigned long long>(clock_now()));

    EXPECT_EQ(calls({"cpu_break"}), std::vector<std::string>{"cpu_break(0x1C00,0xBFC0012C)"});
    EXPECT_EQ(ctx.gpr[17], (0x3Cu + 0x100u) * 2);  // A0h
    EXPECT_EQ(ctx.gpr[18], 0x17u * 2);             // B0h
    EXPECT_EQ(ctx.gpr[19], 5u + 7u);               // C0h
    EXPECT_EQ(ctx.gpr[20], kernel_sum(100));       // the kernel's compute loop
    EXPECT_EQ(ctx.gpr[16], 0u);                    // the shell returned 0
    EXPECT_EQ(ctx.gpr[kRegSp], 0x801FFF00u);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(dispatch_depth, 0);
    EXPECT_EQ(guest_clock.call_depth, 0);
    EXPECT_EQ(bail_first, 0u);
    EXPECT_GT(clock_now(), 0u);
    // Every kernel function ran compiled (blessed), none went to the miss path.
    EXPECT_EQ(calls({"cpu_dispatch_miss", "cpu_unknown_dispatch"}), std::vector<std::string>{});
}

}  // namespace
