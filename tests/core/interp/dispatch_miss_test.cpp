// The dispatch miss and host-initiated guest runs.
#include "core/cpu/resume.h"
#include "core/cpu/safe_point.h"
#include "core/interp/exec_maps.h"
#include "core/memory/code_validity.h"
#include "interp_fixture.h"
#include "death_style.h"

using namespace mips;

namespace dispatch_miss_test {
namespace {

constexpr u32 kOverlay = 0x800A0000u;  // above the default overlay region floor
constexpr u32 kText = 0x80050000u;     // the game's text, never written
constexpr u32 T0 = 8, T1 = 9;

TEST_F(InterpTest, UnwrittenGameTextWithoutCompiledEntryIsRefused) {
    // In the text (below the overlay floor) but outside the compiled game image.
    const u32 pc = 0x80070000u;
    // The words are valid instructions, so the refusal must come from the address and not from the
    // content.
    put(pc, {NOP, NOP});
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, pc, 0), 0);
    EXPECT_EQ(cpu_interp_active(), 0);
}

TEST_F(InterpTest, FirstWordDecidesWhetherAnOverlayAddressIsCode) {
    struct Case {
        u32 word;
        int accepted;
    };
    // An accepted word is followed by a jump through register 0, which goes to address 0 and ends
    // the run.
    for (const Case c : {Case{0xFFFFFFFFu, 0}, Case{0xFFFFFFFDu, 0}, Case{0xFC000000u, 0}, Case{NOP, 1}}) {
        // Puts the page tracking back, so that the verdict on one word does not depend on the case
        // before it.
        mem_code_tracking_reset();
        put(kOverlay, {c.word, jr(0), NOP});
        cpu.ctx.gpr[31] = 0;
        EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), c.accepted) << std::hex << c.word;
    }
}

TEST_F(InterpTest, AbortOnTheFirstInstructionRefusesThePc) {
    // Marks the word at physical 0xA0000, which is the overlay address without its segment bits,
    // as changed code.
    mem_invalidate_code(0xA0000, 4);
    put(kOverlay, {0xC0000000u});  // LWC0: code, but not executed
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 0);
    EXPECT_EQ(cpu_interp_active(), 0);
}

TEST_F(InterpTest, AbortLaterEndsTheRunWithPcZero) {
    // The NOP has already run when the second word aborts, so the miss can no longer be refused as
    // if nothing had happened. It reports 1 and leaves pc at 0 instead.
    put(kOverlay, {NOP, 0xFC000000u});
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1);
    EXPECT_EQ(cpu.ctx.pc, 0u);
    EXPECT_EQ(dispatch_miss_stats().mid_block_aborts, 1u);
    EXPECT_EQ(dispatch_miss_stats().null_ends, 1u);
}

TEST_F(InterpTest, SequentialArrivalAtTheReturnPcHandsBack) {
    // The return pc is the third word. The run stops on reaching it without executing it, hence
    // two instructions and a T0 of 2.
    put(kOverlay, {addiu(T0, 0, 1), addiu(T0, T0, 1), NOP});
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, kOverlay + 8), 1);
    EXPECT_EQ(cpu.ctx.pc, kOverlay + 8);
    EXPECT_EQ(cpu.ctx.gpr[T0], 2u);
    const DispatchMissEntry* e = dispatch_miss_entry(kOverlay);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->misses, 1u);
    EXPECT_EQ(e->instructions, 2u);
    // The maps hold one bit per instruction word, 32 words or 128 bytes to an element. Here p is
    // 0xA0000, which selects element 0x1400 and bit 0.
    const u32 p = kOverlay & 0x1FFFFFFFu;
    EXPECT_TRUE((interp_exec_maps.miss_entry[p >> 7] >> ((p >> 2) & 31)) & 1u);
    EXPECT_TRUE((interp_exec_maps.segment_entry[1][p >> 7] >> ((p >> 2) & 31)) & 1u) << "KSEG0";
}

TEST_F(InterpTest, TransfersStayInTheLoopAndSequentialCodeLeavesForCompiledCode) {
    // A loop in the overlay region, then a jump into the game's text: the
    // interpreter leaves for compiled code there.
    put(kOverlay, {addiu(T0, T0, 1), bne(T0, T1, -2), NOP, j(kText), NOP});
    // A branch offset counts words from the delay slot, so -2 leads from kOverlay + 8 back to the
    // start. The loop ends when T0 reaches 10, and the jump behind it leaves the overlay.
    cpu.ctx.gpr[T1] = 10;
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1);
    EXPECT_EQ(cpu.ctx.gpr[T0], 10u);
    EXPECT_EQ(cpu.ctx.pc, kText);
}

TEST_F(InterpTest, InstructionGuardYieldsWithTheNextPc) {
    // An offset of -1 makes the branch its own target, so without a guard this would run for ever.
    put(kOverlay, {beq(0, 0, -1), NOP});
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1);
    // The guard stops after a million instructions, which is a whole number of branch and delay
    // slot pairs, so the next pc is the branch again and the guest can be resumed there.
    EXPECT_EQ(cpu.ctx.pc, kOverlay);
    EXPECT_EQ(dispatch_miss_stats().guard_yields, 1u);
    EXPECT_EQ(dispatch_miss_entry(kOverlay)->instructions, 1000000u);
}

TEST_F(InterpTest, ExceptionSentinelOutsideADeliveryEndsTheRun) {
    // Any value other than 0 will do: it shows that the miss itself cleared pc.
    cpu.ctx.pc = 0x1234;
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, EXCEPTION_SENTINEL, 0), 1);
    EXPECT_EQ(cpu.ctx.pc, 0u);
    EXPECT_EQ(dispatch_miss_stats().sentinel_outside_delivery, 1u);
}

TEST_F(InterpTest, PeriodicSafePointAfter4096Instructions) {
    put(kOverlay, {addiu(T0, T0, 1), bne(T0, T1, -2), NOP, jr(0), NOP});
    // Three instructions repeated 3000 times make 9000, well past the 4096 after which a safe
    // point is forced.
    cpu.ctx.gpr[T1] = 3000;
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1);
    EXPECT_EQ(dispatch_miss_stats().forced_safe_points, 1u);
    EXPECT_GE(dispatch_miss_stats().max_between_safe_points, 4096u);
}

struct BadRunCase {
    const char* name;
    u32 start, stop;
};

TEST_F(InterpTest, RunGuestCallRefusesBadArguments) {
    // The last pair is 8 bytes apart in physical memory, but start and stop are named through
    // different segments, which is refused.
    const BadRunCase cases[] = {
        {"start equals stop", kOverlay, kOverlay},
        {"start above stop", kOverlay + 8, kOverlay},
        {"unaligned start", kOverlay + 2, kOverlay + 8},
        {"unaligned stop", kOverlay, kOverlay + 6},
        {"segments differ", kOverlay, (kOverlay & 0x1FFFFFFFu) + 8},
    };
    for (const BadRunCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A marker value, to show that a refused call does not touch the guest's pc.
        cpu.ctx.pc = 0x5555u;
        EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, c.start, c.stop, 100), 0);
        RunGuestCallResult r{};
        cpu_run_guest_call_result(&r);
        EXPECT_EQ(r.reason, RUN_GUEST_BAD_ARGS);
        EXPECT_EQ(r.pc, c.start);
        EXPECT_EQ(r.start_pc, c.start);
        EXPECT_EQ(cpu.ctx.pc, 0x5555u);
        // Starting from 1 proves that both values are written, so a zero really means that no
        // window was left open.
        u32 s = 1, e = 1;
        cpu_run_window(&s, &e);
        EXPECT_EQ(s | e, 0u);
    }
}

TEST_F(InterpTest, RunGuestCallWhileARunIsActiveIsRefused) {
    // Setting a window by hand is enough to look like a run in progress. It must be cleared at the
    // end, or later guest calls would be refused too.
    cpu_set_run_window(0x1000, 0x2000);
    EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, kOverlay, kOverlay + 16, 100), 0);
    RunGuestCallResult r{};
    cpu_run_guest_call_result(&r);
    EXPECT_EQ(r.reason, RUN_GUEST_BAD_ARGS);
    cpu_set_run_window(0, 0);
}

TEST_F(InterpTest, RunGuestCallReachesTheStopPc) {
    // Sequentially, then by a jump; the window is cleared afterwards.
    put(kText, {addiu(T0, 0, 7), NOP, NOP});
    EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, kText, kText + 8, 100), 1);
    EXPECT_EQ(cpu.ctx.gpr[T0], 7u);
    // The instruction behind the jump sits in its delay slot and runs before the stop is reached,
    // so T0 becomes 9.
    put(kText, {j(kText + 0x20), addiu(T0, 0, 9)});
    EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, kText, kText + 0x20, 100), 1);
    EXPECT_EQ(cpu.ctx.gpr[T0], 9u);
    u32 s = 1, e = 1;
    cpu_run_window(&s, &e);
    EXPECT_EQ(s | e, 0u);
}

TEST_F(InterpTest, RunGuestCallOverBudgetFails) {
    put(kText, {beq(0, 0, -1), NOP, NOP});
    EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, kText, kText + 8, 50), 0);
    RunGuestCallResult r{};
    cpu_run_guest_call_result(&r);
    EXPECT_EQ(r.reason, RUN_GUEST_BUDGET);
    // The run is given up after the count has gone past the budget, so the reported number is
    // above 50 rather than equal to it.
    EXPECT_GT(r.instructions, 50u);
}

TEST_F(InterpTest, RunGuestCallLeavingWithoutACallFails) {
    // A plain jump stores no return address, so nothing would bring the run back into the window.
    // The result reports the target as the place where it left.
    put(kText, {j(0x80060000u), NOP, NOP});
    EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, kText, kText + 8, 100), 0);
    RunGuestCallResult r{};
    cpu_run_guest_call_result(&r);
    EXPECT_EQ(r.reason, RUN_GUEST_LEFT_WINDOW);
    EXPECT_EQ(r.pc, 0x80060000u);
}

TEST_F(InterpTest, RunGuestCallCallsOutThroughTheBiosBackend) {
    // JAL out of the window: the callee runs through the BIOS backend (none is
    // selected, so it returns at once) and the run continues after the call.
    put(kText, {jal(0x80060000u), NOP, addiu(T0, 0, 3), NOP});
    EXPECT_EQ(cpu_run_guest_call(&cpu.ctx, kText, kText + 12, 100), 1);
    EXPECT_EQ(cpu.ctx.gpr[T0], 3u);
}

}  // namespace

namespace {

using InterpDeathTest = InterpTest;

TEST_F(InterpDeathTest, RecursionGuardStopsOneLevelPastTheLimit) {
    const ScopedDeathTestStyle style("threadsafe");
    put(kOverlay, {jr(0), NOP});
    // The depth is set by hand instead of nesting 256 real dispatches. It is a global, and the
    // exit happens in a child process, so the parent has to put it back to 0 itself.
    dispatch_depth = 256;
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1) << "at the limit";
    dispatch_depth = 257;
    EXPECT_EXIT(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), ::testing::ExitedWithCode(1),
                "dispatch recursion guard tripped");
    dispatch_depth = 0;
}

TEST_F(InterpDeathTest, RecursionLimitHasAFloorOf32) {
    const ScopedDeathTestStyle style("threadsafe");
    // A limit of 10 lies below the floor, so 32 applies: depth 32 passes and 33 exits. The
    // variable is set before the machine is reset so that the new machine starts with it.
    setenv("PSX_RECURSION_LIMIT", "10", 1);
    reset_machine();
    put(kOverlay, {jr(0), NOP});
    dispatch_depth = 32;
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1);
    dispatch_depth = 33;
    EXPECT_EXIT(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), ::testing::ExitedWithCode(1), "recursion guard");
    dispatch_depth = 0;
    unsetenv("PSX_RECURSION_LIMIT");
}

}  // namespace

namespace {

// A value other than 0 is one pending interrupt and gives the handler's address; the hook clears
// it on delivery.
u32 g_redirect = 0;
u32 g_redirect_hint = 0;

// An interrupt accepted at the next safe point: the guest is sent to the
// handler once.
void deliver_once(CpuContext* ctx, u32 next_pc) {
    if (!g_redirect) return;
    // Keeps the address at which the guest would have gone on, so a test can check where the
    // interruption took place.
    g_redirect_hint = next_pc;
    ctx->pc = g_redirect;
    g_redirect = 0;
}

// Installs the delivery hook after the machine is set up and removes it afterwards, since it would
// otherwise stay in force for tests that expect no redirect.
class SafePointTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        cpu_safe_point_set_test_hook(deliver_once);
    }
    void TearDown() override { cpu_safe_point_set_test_hook(nullptr); }
};

TEST_F(SafePointTest, SafePointAtATransferCanRedirectTheGuest) {
    // Without the redirect the code at the jump target would end the run with pc at 0, so the
    // final pc tells whether the safe point at the jump took effect.
    put(kOverlay, {j(kOverlay + 0x40), NOP});
    put(kOverlay + 0x40, {jr(0), NOP});
    g_redirect = 0x80000080u;
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1);
    EXPECT_EQ(cpu.ctx.pc, 0x80000080u) << "handed back at the redirect";
}

TEST_F(SafePointTest, LeavingForCompiledCodePassesASafePoint) {
    // A written page of the text, run sequentially into an unwritten one that
    // compiled code owns.
    put(0x80061FFCu, {NOP});
    mem_invalidate_code(0x61000, 0x1000);
    g_redirect = 0x80000080u;
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, 0x80061FFCu, 0), 1);
    EXPECT_EQ(cpu.ctx.pc, 0x80000080u);
    // The safe point is passed with the address the run was about to leave for, before the
    // redirect replaces it.
    EXPECT_EQ(g_redirect_hint, 0x80062000u);
}

TEST_F(InterpTest, SequentialRunIntoCompiledCodeHandsBack) {
    put(0x80061FFCu, {NOP});
    mem_invalidate_code(0x61000, 0x1000);
    // The same layout with no interrupt pending: the run hands back at the first word of the next
    // page.
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, 0x80061FFCu, 0), 1);
    EXPECT_EQ(cpu.ctx.pc, 0x80062000u);
    EXPECT_EQ(dispatch_miss_stats().hand_backs, 1u);
}

TEST_F(InterpTest, MissAtTheGameEntryPointEntersTheGame) {
    // This is the address of kOverlay, so the miss below is also the first arrival at the game's
    // entry point.
    game_entry_set_pc(0x800A0000u);
    put(kOverlay, {jr(0), NOP});
    EXPECT_EQ(cpu_dispatch_miss(&cpu.ctx, kOverlay, 0), 1);
    EXPECT_TRUE(game_entry_reached());
}

}  // namespace
}  // namespace dispatch_miss_test
