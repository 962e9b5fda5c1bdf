// A MIPS program built with the fixture toolchain, compiled by kelvane-game
// and run by the run loop through the compiled BIOS path: interrupts reach
// its handler at safe points, and the handler returns through RFE.
#include "fixture_missing.h"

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
#include "core/cpu/safe_point.h"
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

namespace irqrom_test {
namespace {

// The ROM's parameter block (see irqrom.S).
constexpr u32 kCount = 0x80000400u, kTarget = 0x80000404u, kMask = 0x80000408u, kSeen = 0x8000040Cu;
constexpr u32 kRoutine = 0x80000410u;
constexpr u32 kBehaviour = 0x80000440u, kDeepest = 0x80000448u, kTimes = 0x80000450u, kEpcs = 0x80000490u;
// Handler behaviours.
constexpr u32 ACK_NOTHING = 1, NEST = 2, CLOBBER_S3 = 4;
// ROM routines.
constexpr u32 kResetPc = 0xBFC00000u, kHandlerPc = 0xBFC00400u, kThreadsEnd = 0xBFC00600u;
constexpr u32 kOrderingTableRoutine = 0xBFC00800u, kForceDmaRoutine = 0xBFC00A00u;

class IrqRom : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        vblank_power_on();
        timer_reset();
        dma_reset();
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
        cpu_safe_point_set_test_hook(nullptr);
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
        bios_backend_reset(nullptr);
        clock_set_video_standard(0);
        unsetenv("PSX_SAME_THREAD_RESTORE");
        unsetenv("PSX_HLE_SCHEDULER");
    }
    // The machine back to power-on between the two runs a comparison needs:
    // the whole tear-down, then the set-up.
    void restart() {
        TearDown();
        SetUp();
    }
    void run(u32 mask, u32 target) {
        mem_write32(kMask, mask);
        mem_write32(kTarget, target);
        cpu_run_guest(&ctx);
    }
    CpuContext ctx{};
};

struct StandardCase {
    const char* name;
    int pal;
    u32 frames;
};

class IrqRomStandard : public IrqRom, public ::testing::WithParamInterface<StandardCase> {};

TEST_P(IrqRomStandard, VBlanksPerGuestSecond) {
    const StandardCase& c = GetParam();
    clock_set_video_standard(c.pal);
    run(1u << IRQ_VBLANK, c.frames);
    EXPECT_EQ(mem_read32(kCount), c.frames);
    EXPECT_EQ(mem_read32(kSeen), 1u << IRQ_VBLANK);
    // The last VBlank fell within the guest second, one frame before its end.
    const u64 now = clock_now();
    EXPECT_GE(now, 33868800ull - clock_vblank_cycles());
    EXPECT_LT(now, 33868800ull + clock_vblank_cycles() / 8);
    EXPECT_EQ(sched_last_reason(), ESCAPE_FINISHED);
    EXPECT_FALSE(cpu_in_exception());
}

INSTANTIATE_TEST_SUITE_P(Rows, IrqRomStandard,
                         ::testing::Values(StandardCase{"Ntsc", 0, 60}, StandardCase{"Pal", 1, 50}),
                         [](const auto& info) { return info.param.name; });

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
    mem_write32(0x80000414u, a);
    mem_write32(0x80000418u, b);
    for (u32 t : {a, b}) {
        mem_write32(t, 0x4000);
        mem_write32(t + 8 + 4 * 29, t == a ? 0x801FF000u : 0x801FE000u);
        mem_write32(t + 0x94, 0);
    }
    mem_write32(a + 0x88, 0xBFC00600u);
    mem_write32(b + 0x88, 0xBFC00614u);
    cpu_run_guest(&ctx);
    std::vector<u32> log;
    for (u32 i = 0; i < mem_read32(0x80000420u) && i < 7; ++i) log.push_back(mem_read32(0x80000424u + 4 * i));
    return log;
}

struct SchedulerCase {
    const char* name;
    const char* hle;  // PSX_HLE_SCHEDULER
};

// Both scheduler modes give the same switches: the switch is set before the
// machine is reset, which reads it; the fixture's tear-down unsets it.
class IrqRomThreads : public IrqRom, public ::testing::WithParamInterface<SchedulerCase> {
protected:
    void SetUp() override {
        setenv("PSX_HLE_SCHEDULER", GetParam().hle, 1);
        IrqRom::SetUp();
    }
};

TEST_P(IrqRomThreads, ChangeThreadAlternatesTheTwoThreads) {
    EXPECT_EQ(run_threads(ctx), (std::vector<u32>{0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2}));
    EXPECT_EQ(sched_use_hle(), GetParam().hle[0] == '1');
    EXPECT_GT(clock_now(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, IrqRomThreads,
                         ::testing::Values(SchedulerCase{"Hle", "1"}, SchedulerCase{"Fiber", "0"}),
                         [](const auto& info) { return info.param.name; });

std::vector<std::pair<u32, u32>> g_gp0;

TEST_F(IrqRom, OrderingTableAndGpuListFromGuestCode) {
    g_gp0.clear();
    DmaListOps ops = dma_gpu_list_ops();
    ops.word = [](void*, u32 address, u32 word) { g_gp0.emplace_back(address, word); };
    dma_set_gpu_list_ops(&ops);
    dma_reset();
    mem_write32(kRoutine, kOrderingTableRoutine);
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
    mem_write32(kRoutine, 0x80004000u);
    run(0, 0);
    EXPECT_EQ(sched_last_reason(), ESCAPE_FINISHED);
    EXPECT_EQ(ctx.gpr[12], 0x80004000u);  // t4 still names the routine
}

TEST_F(IrqRom, CallToAMisalignedTargetIsReported) {
    mem_write32(kRoutine, 0x80004002u);
    mem_write32(0x80006000u, 0x80004002u);
    expect_crash_prefix([this] { run(0, 0); },
                        "DISPATCH FATAL: misaligned target 0x80004002\n  aligned form: 0x80004000\n"
                        "  physical:     0x00004002\n");
    EXPECT_NE(last_crash_text().find("  $ra:          0xBFC00050\n"), std::string::npos);
    EXPECT_NE(last_crash_text().find("RAM[0x80006000] = 0x80004002"), std::string::npos);
}

// Root counter 2 counts the system clock freely; the handler reads it at
// entry and at exit of delivery n.
u32 entry_time(u32 n) { return mem_read32(kTimes + 8 * n); }
u32 exit_time(u32 n) { return mem_read32(kTimes + 8 * n + 4); }

// A device that raises its line again as soon as the handler has returned:
// the line the test names is raised at every safe point outside a delivery.
u32 g_line = 0;
void raise_outside_handlers(CpuContext*, u32) {
    if (!cpu_in_exception()) irq_raise(static_cast<int>(g_line), 0);
}

// The cycles from each delivery's exit to the next one's entry.
std::vector<u32> exit_to_entry_gaps(u32 deliveries) {
    std::vector<u32> gaps;
    for (u32 n = 1; n < deliveries; ++n) gaps.push_back((entry_time(n) - exit_time(n - 1)) & 0xFFFFu);
    return gaps;
}

struct CooldownCase {
    const char* name;
    u32 line, behaviour;
    u32 cooldown;
};

class IrqRomCooldown : public IrqRom, public ::testing::WithParamInterface<CooldownCase> {
protected:
    // The gaps of four deliveries of `line` raised again at every safe point
    // outside a handler.
    std::vector<u32> gaps_of(u32 line, u32 behaviour) {
        g_line = line;
        cpu_safe_point_set_test_hook(raise_outside_handlers);
        mem_write32(kBehaviour, behaviour);
        run(1u << line, 4);
        EXPECT_GE(mem_read32(kCount), 4u);  // the spin loop may take one more
        return exit_to_entry_gaps(4);
    }
};

// SIO0 acknowledged takes no cooldown: its gaps are the path's own cost (the
// handler's tail, the spin loop, the handler's head), measured in a run of its
// own on a restarted machine. A cooldown starts when the delivery ends, a few
// cycles after the handler's exit stamp, and the next entry comes at the first
// spin-loop safe point after it: the row's gaps exceed that cost by its
// cooldown, give or take a spin-loop pass.
TEST_P(IrqRomCooldown, FollowsWhatTheHandlerAcknowledged) {
    const CooldownCase& c = GetParam();
    const std::vector<u32> gaps = gaps_of(c.line, c.behaviour);
    restart();
    const s32 base = static_cast<s32>(gaps_of(IRQ_SIO0, 0)[0]);
    for (u32 gap : gaps) {
        const s32 extra = static_cast<s32>(gap) - base;
        EXPECT_GT(extra, static_cast<s32>(c.cooldown) - 32);
        EXPECT_LT(extra, static_cast<s32>(c.cooldown) + 32);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, IrqRomCooldown,
                         ::testing::Values(CooldownCase{"Sio0Acknowledged", IRQ_SIO0, 0, 0},
                                           CooldownCase{"DmaAcknowledged", IRQ_DMA, 0, 128},
                                           CooldownCase{"NothingAcknowledged", IRQ_DMA, ACK_NOTHING, 8192}),
                         [](const auto& info) { return info.param.name; });

TEST_F(IrqRom, HandlerThatEnablesInterruptsIsEnteredOnceNestedAndNoDeeper) {
    // The DMA line stays pending while the handler opens its window: the
    // first window takes a nested delivery, the nested handler's own window
    // is held by the nesting limit.
    mem_write32(kBehaviour, NEST);
    mem_write32(kRoutine, kForceDmaRoutine);
    run(1u << IRQ_DMA, 2);
    EXPECT_EQ(mem_read32(kCount), 2u);
    EXPECT_EQ(mem_read32(kDeepest), 2u);
    const ExceptionStatus st = cpu_exception_status();
    EXPECT_EQ(st.entry_count, 2u);
    EXPECT_GE(st.reentry_blocks, 1u);
    EXPECT_EQ(st.nesting, 0);
    EXPECT_FALSE(cpu_in_exception());
    // The nested delivery interrupted the outer handler inside its window.
    const u32 inner_epc = mem_read32(kEpcs + 4);
    EXPECT_GT(inner_epc, kHandlerPc);
    EXPECT_LT(inner_epc, kThreadsEnd);
    EXPECT_EQ(sched_last_reason(), ESCAPE_FINISHED);
}

struct RestoreCase {
    const char* name;
    const char* mode;  // PSX_SAME_THREAD_RESTORE
    bool thread;       // the ROM runs as the kernel's current thread
    u32 s3;            // the handler wrote 0xDEAD0000
};

// The switch is set before the machine is reset, which reads it; the
// fixture's tear-down unsets it.
class IrqRomRestore : public IrqRom, public ::testing::WithParamInterface<RestoreCase> {
protected:
    void SetUp() override {
        setenv("PSX_SAME_THREAD_RESTORE", GetParam().mode, 1);
        IrqRom::SetUp();
    }
};

TEST_P(IrqRomRestore, DecidesWhetherHandlerRegistersSurvive) {
    const RestoreCase& c = GetParam();
    if (c.thread) {
        constexpr u32 pcb = 0x80000200u, tcb = 0x80001000u;
        mem_write32(0x108, pcb);
        mem_write32(pcb, tcb);
        mem_write32(0x110, tcb);
        mem_write32(0x114, 0xC0);
        mem_write32(tcb, 0x4000);
        mem_write32(tcb + 0x88, kResetPc);
    }
    mem_write32(kBehaviour, CLOBBER_S3);
    mem_write32(kRoutine, kForceDmaRoutine);
    run(1u << IRQ_DMA, 1);
    EXPECT_EQ(mem_read32(kCount), 1u);
    EXPECT_EQ(ctx.gpr[19], c.s3);
}

INSTANTIATE_TEST_SUITE_P(Rows, IrqRomRestore,
                         ::testing::Values(RestoreCase{"Mode0", "0", false, 0xDEAD0000u},
                                           RestoreCase{"Mode1", "1", false, 0},
                                           RestoreCase{"Mode2", "2", false, 0xDEAD0000u},
                                           RestoreCase{"Mode2InAThread", "2", true, 0},
                                           RestoreCase{"Mode3", "3", false, 0xDEAD0000u},
                                           RestoreCase{"Mode3InAThread", "3", true, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace irqrom_test

#else
FIXTURE_MISSING(IrqRom, "the interrupt test ROM (KELVANE_IRQROM_IMAGE)")
#endif
