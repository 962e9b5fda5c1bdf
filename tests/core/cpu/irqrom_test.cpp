// A MIPS program built with the fixture toolchain, compiled by kelvane-game
// and run by the run loop through the compiled BIOS path: interrupts reach
// its handler at safe points, and the handler returns through RFE.
#ifdef KELVANE_IRQROM_IMAGE

#include "compiled/kernel_bless.h"
#include "compiled/module_abi.h"
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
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
#include "modules/bios_backend.h"

#include <gtest/gtest.h>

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

}  // namespace

#endif
