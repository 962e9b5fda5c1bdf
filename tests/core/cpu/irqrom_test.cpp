// A MIPS program built with the fixture toolchain, compiled by kelvane-game
// and run by the run loop through the compiled BIOS path: interrupts reach
// its handler at safe points, and the handler returns through RFE.
#ifdef KELVANE_IRQROM_IMAGE

#include "compiled/kernel_bless.h"
#include "kelvane/abi.h"
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/dma.h"
#include "core/clock/icache.h"
#include "core/clock/timers.h"
#include "core/cpu/context.h"
#include "core/cpu/exception.h"
#include "core/cpu/irq.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/cpu/vblank.h"
#include "core/memory/bus.h"
#include "core/memory/code_query.h"
#include "core/memory/timing.h"
#include "core/test_machine.h"
#include "death_support.h"
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

extern "C" {
extern const CompiledModule runloop_irqrom_module;
}

namespace {

constexpr u32 kCount = 0x80000100u, kTarget = 0x80000104u, kMask = 0x80000108u, kSeen = 0x8000010Cu;

class IrqRom : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        vblank_power_on();
        timer_reset();
        sched_reset();
        sched_threads_reset();
        mem_load_bios(KELVANE_IRQROM_IMAGE);
        mem_timing_reset_switches();
        cpu_icache_init();
        compiled_cells_reset();
        mem_code_query_set_answers(0, 0);
        bios_backend_reset(nullptr);
        ASSERT_EQ(bios_backend_select(&runloop_irqrom_module), 1);
        cpu_context_init(&ctx);
        cpu_context_set_reset_vector(&ctx);
        ctx.cop0[CPU_COP0_SR] = 0;
        mem_set_sr_pointer(&ctx.cop0[CPU_COP0_SR]);
        irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
    }
    void TearDown() override {
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
        bios_backend_reset(nullptr);
        clock_set_video_standard(0);
    }
    void run(u32 mask, u32 target) {
        mem_write32(kMask, mask);
        mem_write32(kTarget, target);
        cpu_run_guest(&ctx);
    }
    CpuContext ctx{};
};

TEST_F(IrqRom, VBlanksPerGuestSecondFollowTheStandard) {
    struct Case {
        int pal;
        u32 frames;
    };
    for (const Case& c : {Case{0, 60}, Case{1, 50}}) {
        SetUp();
        clock_set_video_standard(c.pal);
        run(1u << IRQ_VBLANK, c.frames);
        EXPECT_EQ(mem_read32(kCount), c.frames);
        EXPECT_EQ(mem_read32(kSeen), 1u << IRQ_VBLANK);
        // The last VBlank fell within the guest second, one frame before its end.
        const u64 now = clock_now();
        EXPECT_GE(now, 33868800ull - clock_vblank_cycles());
        EXPECT_LT(now, 33868800ull + clock_vblank_cycles() / 8) << c.pal;
        EXPECT_EQ(sched_last_reason(), ESCAPE_FINISHED);
        EXPECT_FALSE(cpu_in_exception());
        TearDown();
    }
}

TEST_F(IrqRom, RootCounterTargetInterruptsReachTheHandler) {
    // Timer 2: system clock / 8, reset at target, interrupt at target, repeat.
    timer_write(0x1F801124u, 0x258);
    timer_write(0x1F801128u, 1000);
    run(1u << IRQ_TIMER2, 10);
    EXPECT_EQ(mem_read32(kCount), 10u);
    EXPECT_EQ(mem_read32(kSeen), 1u << IRQ_TIMER2);
    // Ten periods of 8000 cycles, plus the setup and the handler's own time.
    EXPECT_GE(clock_now(), 80000u);
    EXPECT_LT(clock_now(), 80000u + 8000u);
    EXPECT_EQ(cpu_exception_status().entry_count, 10u);
}

// Two guest threads whose TCBs the test lays out; the run loop starts the
// current one (A) from its TCB.
std::vector<u32> run_threads(CpuContext& ctx) {
    constexpr u32 pcb = 0x80000200u, base = 0x80001000u, a = base, b = base + 0xC0;
    mem_write32(0x108, pcb);
    mem_write32(pcb, a);
    mem_write32(0x110, base);
    mem_write32(0x114, 2 * 0xC0);
    mem_write32(0x80000114u, a);
    mem_write32(0x80000118u, b);
    for (u32 t : {a, b}) {
        mem_write32(t, 0x4000);
        mem_write32(t + 8 + 4 * 29, t == a ? 0x801FF000u : 0x801FE000u);
        mem_write32(t + 0x94, 0);
    }
    mem_write32(a + 0x88, 0xBFC00600u);
    mem_write32(b + 0x88, 0xBFC00614u);
    cpu_run_guest(&ctx);
    std::vector<u32> log;
    for (u32 i = 0; i < mem_read32(0x80000120u) && i < 16; ++i) log.push_back(mem_read32(0x80000124u + 4 * i));
    return log;
}

TEST_F(IrqRom, TwoThreadsThroughChangeThreadAlikeInHleAndFiberMode) {
    const std::vector<u32> want = {0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2};
    setenv("PSX_HLE_SCHEDULER", "1", 1);
    SetUp();
    EXPECT_EQ(run_threads(ctx), want);
    const u64 hle_cycles = clock_now();
    TearDown();
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    SetUp();
    EXPECT_EQ(run_threads(ctx), want);
    EXPECT_FALSE(sched_use_hle());
    EXPECT_GT(hle_cycles, 0u);
    unsetenv("PSX_HLE_SCHEDULER");
}

std::vector<std::pair<u32, u32>> g_gp0;

TEST_F(IrqRom, OrderingTableAndGpuListFromGuestCode) {
    g_gp0.clear();
    DmaListOps ops = dma_gpu_list_ops();
    ops.word = [](void*, u32 address, u32 word) { g_gp0.emplace_back(address, word); };
    dma_set_gpu_list_ops(&ops);
    dma_reset();
    mem_write32(0x80000110u, 0xBFC00800u);
    run(1u << IRQ_DMA, 1);
    dma_set_gpu_list_ops(nullptr);
    EXPECT_EQ(mem_read32(0x80002008u), 0x2004u);
    EXPECT_EQ(mem_read32(0x80002000u), 0xFFFFFFu);
    EXPECT_EQ(g_gp0, (std::vector<std::pair<u32, u32>>{{0x3004u, 0xE1000123u}}));
    EXPECT_EQ(dma_read_register(0x1F8010A0u), 0xFFFFFFu);
    EXPECT_EQ(dma_read_dicr() & 0xFF000000u, 0xC4000000u);  // flags of channels 2 and 6
    EXPECT_EQ(mem_read32(kSeen), 1u << IRQ_DMA);
}

TEST_F(IrqRom, CallToATrampolineWithoutCodeIsFollowed) {
    mem_write32(0x80004000u, 0x03E00008u);  // jr ra
    mem_write32(0x80000110u, 0x80004000u);
    run(0, 0);
    EXPECT_EQ(sched_last_reason(), ESCAPE_FINISHED);
    EXPECT_EQ(ctx.gpr[12], 0x80004000u);  // t4 still names the routine
}

TEST_F(IrqRom, CallToAMisalignedTargetIsReported) {
    mem_write32(0x80000110u, 0x80004002u);
    mem_write32(0x80006000u, 0x80004002u);
    expect_crash_prefix([this] { run(0, 0); },
                        "DISPATCH FATAL: misaligned target 0x80004002\n  aligned form: 0x80004000\n"
                        "  physical:     0x00004002\n");
    EXPECT_NE(last_crash_text().find("  $ra:          0xBFC00050\n"), std::string::npos);
    EXPECT_NE(last_crash_text().find("RAM[0x80006000] = 0x80004002"), std::string::npos);
}

}  // namespace

#endif
