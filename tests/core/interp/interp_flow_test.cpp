// Branches, jumps, delay slots, the kernel load delay and the nested-call
// guards of the interpreter.
#include "compiled/runtime_cells.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/memory/code_validity.h"
#include "interp_fixture.h"

#include <cstdlib>

using namespace mips;

namespace interp_flow_test {
namespace {

constexpr u32 kCode = 0x80100000u;
constexpr u32 kKernelCode = 0x80001000u;
constexpr u32 kData = 0x80120000u;
constexpr u32 T0 = 8, T1 = 9, T2 = 10, T3 = 11;

struct BranchCase {
    const char* name;
    u32 word;  // branch at kCode with offset +4 words
    u32 a, b;  // t0, t1
    bool taken;
};

const BranchCase kBranches[] = {
    {"BEQ equal", beq(T0, T1, 4), 5, 5, true},
    {"BEQ different", beq(T0, T1, 4), 5, 6, false},
    {"BNE different", bne(T0, T1, 4), 5, 6, true},
    {"BNE equal", bne(T0, T1, 4), 5, 5, false},
    {"BLEZ zero", i_type(0x06, T0, 0, 4), 0, 0, true},
    {"BLEZ positive", i_type(0x06, T0, 0, 4), 1, 0, false},
    {"BGTZ positive", i_type(0x07, T0, 0, 4), 1, 0, true},
    {"BGTZ negative", i_type(0x07, T0, 0, 4), 0x80000000u, 0, false},
    {"BLTZ negative", i_type(0x01, T0, 0, 4), 0xFFFFFFFFu, 0, true},
    {"BLTZ zero", i_type(0x01, T0, 0, 4), 0, 0, false},
    {"BGEZ zero", i_type(0x01, T0, 1, 4), 0, 0, true},
    {"BGEZ negative", i_type(0x01, T0, 1, 4), 0xFFFFFFFFu, 0, false},
};

TEST_F(InterpTest, BranchesRunTheirDelaySlotAndPickTheTarget) {
    for (const BranchCase& c : kBranches) {
        SCOPED_TRACE(c.name);
        put(kCode, {c.word, addiu(T2, T2, 1)});
        reg(T0) = c.a;
        reg(T1) = c.b;
        reg(T2) = 0;
        const u64 before = interp_counters.instructions;
        EXPECT_EQ(step(kCode), c.taken ? kCode + 4 + 16 : kCode + 8);
        EXPECT_EQ(last_result, 1);
        EXPECT_EQ(reg(T2), 1u) << "the delay slot ran once";
        EXPECT_EQ(interp_counters.instructions, before + 1) << "the delay slot is counted";
    }
}

TEST_F(InterpTest, BranchConditionIsReadBeforeTheDelaySlot) {
    put(kCode, {beq(T0, T1, 4), addiu(T0, T0, 1)});
    reg(T0) = 3;
    reg(T1) = 3;
    EXPECT_EQ(step(kCode), kCode + 20);
}

TEST_F(InterpTest, BltzalTestsTheOldR31AndLinksEvenWhenNotTaken) {
    put(kCode, {i_type(0x01, 31, 16, 4), NOP});
    reg(31) = 5;  // not negative: BLTZAL not taken
    EXPECT_EQ(step(kCode), kCode + 8);
    EXPECT_EQ(reg(31), kCode + 8);
    put(kCode, {i_type(0x01, 31, 17, 4), NOP});
    reg(31) = 0x80000000u;  // negative: BGEZAL not taken
    EXPECT_EQ(step(kCode), kCode + 8);
    EXPECT_EQ(reg(31), kCode + 8);
}

TEST_F(InterpTest, JumpTargets) {
    put(kCode, {j(0x80123450u), NOP});
    EXPECT_EQ(step(kCode), 0x80123450u);
    put(kCode, {jr(T0), addiu(T0, T0, 8)});
    reg(T0) = 0x80100400u;
    EXPECT_EQ(step(kCode), 0x80100400u) << "the target is read before the delay slot";
    put(kCode, {jalr(T3, T0), NOP});
    reg(T0) = 0x80100400u;
    EXPECT_EQ(step(kCode), 0x80100400u) << "a JALR with rd other than ra is a plain jump";
    EXPECT_EQ(reg(T3), kCode + 8);
}

TEST_F(InterpTest, BranchInTheDelaySlotAborts) {
    put(kCode, {beq(0, 0, 4), bne(0, T0, 8), NOP});
    reg(T0) = 1;
    interp_clear_abort();
    EXPECT_EQ(step(kCode), kCode + 20) << "the outer branch still completes";
    ASSERT_TRUE(interp_abort().raised);
    EXPECT_STREQ(interp_abort().message, "control-transfer in delay slot");
    EXPECT_EQ(interp_abort().pc, kCode + 4);
}

// The kernel load delay: a load executed in the kernel area lands one
// instruction late; in game RAM it lands at once.
TEST_F(InterpTest, KernelLoadLandsAfterItsDelaySlot) {
    put(kData, {0x77u});
    for (u32 base : {kKernelCode, kCode}) {
        SCOPED_TRACE(base == kKernelCode ? "kernel" : "game RAM");
        interp_clear_load_delay();
        put(base, {lw(T0, T1, 0), addu(T2, T0, 0), addu(T3, T0, 0)});
        reg(T0) = 1;
        reg(T1) = kData;
        run(base, 3);
        EXPECT_EQ(reg(T2), base == kKernelCode ? 1u : 0x77u);
        EXPECT_EQ(reg(T3), 0x77u);
    }
}

TEST_F(InterpTest, KernelLoadOfTheSameValueLeavesNothingPending) {
    put(kData, {0x77u});
    put(kKernelCode, {lw(T0, T1, 0)});
    reg(T0) = 0x77u;
    reg(T1) = kData;
    run(kKernelCode, 1);
    EXPECT_FALSE(interp_load_delay_pending());
}

TEST_F(InterpTest, LwlInTheLoadDelaySlotMergesWithTheNewValue) {
    put(kData, {0x11223344u, 0xAABBCCDDu});
    put(kKernelCode, {lw(T0, T1, 0), i_type(0x22, T1, T0, 5), NOP});
    reg(T0) = 0;
    reg(T1) = kData;
    run(kKernelCode, 2);
    interp_flush_load_delay(&cpu.ctx);  // the LWL's own result is a delayed load too
    EXPECT_EQ(reg(T0), 0xCCDD3344u) << "LWL at byte 1 merged into the loaded 0x11223344";
}

TEST_F(InterpTest, FlushAndCheckpointOfTheDelayedLoad) {
    put(kData, {0x99u});
    put(kKernelCode, {lw(T0, T1, 0)});
    reg(T1) = kData;
    run(kKernelCode, 1);
    InterpDelayedLoad saved{};
    interp_save_load_delay(&saved);
    EXPECT_EQ(saved.reg, T0);
    EXPECT_EQ(saved.value, 0x99u);
    EXPECT_EQ(saved.pending, 1u);
    interp_clear_load_delay();
    EXPECT_FALSE(interp_load_delay_pending());
    interp_restore_load_delay(&saved);
    interp_flush_load_delay(&cpu.ctx);
    EXPECT_EQ(reg(T0), 0x99u);
    EXPECT_FALSE(interp_load_delay_pending());
}

// A snapshot restored while a kernel load sat in its delay slot: the restored
// register keeps its value, the stale load never lands.
TEST_F(InterpTest, SnapshotLoadDropsTheDelayedLoad) {
    put(kData, {0x99u});
    put(kKernelCode, {lw(T0, T1, 0), addu(T2, T0, 0), addu(T3, T0, 0)});
    reg(T1) = kData;
    run(kKernelCode, 1);
    ASSERT_TRUE(interp_load_delay_pending());
    reg(T0) = 0x1234u;  // the snapshot's register block
    clock_reset_after_load(&cpu.ctx);
    EXPECT_FALSE(interp_load_delay_pending());
    run(kKernelCode + 4, 2);
    EXPECT_EQ(reg(T0), 0x1234u);
    EXPECT_EQ(reg(T2), 0x1234u);
    EXPECT_EQ(reg(T3), 0x1234u);
}

// Charges of a RAM load with the instruction cache switched off: the load
// costs its tick plus 7, a load in its delay slot plus 5 (and closes the first
// load's window); the delay-slot instruction is charged normally, then the
// credit hides the ticks of following instructions until one names the
// loaded register.
TEST_F(InterpTest, RamLoadTimingMatchesCompiledCode) {
    setenv("PSX_ICACHE", "0", 1);
    reset_machine();
    put(kData, {1, 2});
    put(kCode, {lw(T0, T1, 0), lw(T2, T1, 4), addiu(T3, 0, 1), addiu(T3, 0, 2), addu(T3, T2, 0), addiu(T3, 0, 3)});
    reg(T1) = kData;
    auto cycles_of = [&](u32 pc) {
        const u64 before = clock_now();
        step(pc);
        return clock_now() - before;
    };
    EXPECT_EQ(cycles_of(kCode), 8u);
    EXPECT_EQ(cycles_of(kCode + 4), 6u);
    EXPECT_EQ(cycles_of(kCode + 8), 1u) << "the delay slot";
    EXPECT_EQ(cycles_of(kCode + 12), 0u) << "hidden behind the second load";
    EXPECT_EQ(cycles_of(kCode + 16), 0u) << "names t2: still absorbed, then the window closes";
    EXPECT_EQ(cycles_of(kCode + 20), 1u);
    unsetenv("PSX_ICACHE");
}

TEST_F(InterpTest, MixedStackLimit) {
    EXPECT_EQ(interp_mixed_stack_limit(), 700u * 1024u);
    setenv("PSX_MIXED_STACK_KB", "10", 1);
    reset_machine();
    interp_reset();
    EXPECT_EQ(interp_mixed_stack_limit(), 64u * 1024u);
    unsetenv("PSX_MIXED_STACK_KB");
}

// Calls from interpreted code.
TEST_F(InterpTest, JalIntoInterpretableCodeContinuesInTheSameLoop) {
    mem_invalidate_code(0x100000, 0x1000);
    put(kCode, {jal(kCode + 0x100), NOP});
    put(kCode + 0x100, {jr(31), NOP});
    EXPECT_EQ(step(kCode), kCode + 0x100);
    EXPECT_EQ(last_result, 1);
    EXPECT_EQ(reg(31), kCode + 8);
}

TEST_F(InterpTest, JalInsideTheRunWindowJumps) {
    cpu_set_run_window(0x100000, 0x100100);
    put(kCode, {jal(0x80050000u), NOP});
    EXPECT_EQ(step(kCode), 0x80050000u);
    cpu_set_run_window(0, 0);
}

// With nothing to run the callee (no BIOS module, game code not marked), the
// call goes to the BIOS backend; a callee that leaves no pc counts as
// returned, and the interpreter continues after the call.
TEST_F(InterpTest, JalToCompiledCodeWithoutAModuleContinuesAtTheReturnAddress) {
    put(kCode, {jal(0x80050000u), NOP});
    EXPECT_EQ(step(kCode), kCode + 8);
    EXPECT_EQ(last_result, 0);
}

TEST_F(InterpTest, SyscallIsHandedToTheKernelCall) {
    put(kCode, {r_type(0x0C, 0, 0, 0)});
    cpu.ctx.gpr[4] = 1;  // EnterCriticalSection, serviced by the kernel call itself
    EXPECT_EQ(step(kCode), kCode + 4) << "serviced in place";
    EXPECT_EQ(last_result, 0);
}

}  // namespace
}  // namespace interp_flow_test
