// The per-dispatch hook: the function-entry trace, the stack-change ring and
// the first dispatch of the game's entry point.
#include "config/env_switch.h"
#include "core/memory/code_validity.h"
#include "diag/server/dbg_arming.h"
#include "diag/rings/dbg_interp.h"
#include "diag/rings/parity_trace.h"
#include "interp_fixture.h"

#include <cstdlib>

namespace {

TEST_F(InterpTest, FnTraceRecordsEveryDispatchWhenAllIsOn) {
    setenv("PSX_FNTRACE_ALL", "1", 1);
    // The reset comes after the variable is set, so the trace starts empty and with the switch on.
    reset_machine();
    cpu.ctx.gpr[4] = 0xA0;
    cpu.ctx.gpr[19] = 0x53;
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    dispatch_on_enter(&cpu.ctx, 0x80010100u);
    EXPECT_EQ(fntrace_sequence(), 2u);
    // Records are numbered from 0, so this is the second dispatch. The register values were set
    // before both calls and are copied into the record.
    const FnTraceEntry* e = fntrace_record(1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->target, 0x80010100u);
    EXPECT_EQ(e->a0, 0xA0u);
    EXPECT_EQ(e->s3, 0x53u);
    unsetenv("PSX_FNTRACE_ALL");
}

TEST_F(InterpTest, FnTraceAllIsReadAgainAfterTheEnvironmentCacheIsReset) {
    unsetenv("PSX_FNTRACE_ALL");
    reset_machine();
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    EXPECT_EQ(fntrace_sequence(), 0u);
    setenv("PSX_FNTRACE_ALL", "1", 1);
    // The first dispatch has already cached the switch as off, so this call does not see the new
    // value.
    dispatch_on_enter(&cpu.ctx, 0x80010100u);
    EXPECT_EQ(fntrace_sequence(), 0u) << "the cached switch holds until the cache is reset";
    env_cache_reset();
    dispatch_on_enter(&cpu.ctx, 0x80010200u);
    dispatch_on_enter(&cpu.ctx, 0x80010300u);
    // The two dispatches since the reset are counted; the earlier ones are not made up for.
    EXPECT_EQ(fntrace_sequence(), 2u);
    unsetenv("PSX_FNTRACE_ALL");
    env_cache_reset();
    dispatch_on_enter(&cpu.ctx, 0x80010400u);
    EXPECT_EQ(fntrace_sequence(), 2u);
}

TEST_F(InterpTest, FnTraceFreezesAtANullDispatch) {
    setenv("PSX_FNTRACE_ALL", "1", 1);
    reset_machine();
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    // A dispatch to address 0 is itself recorded and then stops the trace, which preserves what
    // led up to it. The third call adds nothing.
    dispatch_on_enter(&cpu.ctx, 0);
    dispatch_on_enter(&cpu.ctx, 0x80010200u);
    EXPECT_EQ(fntrace_sequence(), 2u);
    EXPECT_EQ(fntrace_record(1)->target, 0u) << "the null dispatch is the last record";
    EXPECT_TRUE(fntrace_frozen());
    unsetenv("PSX_FNTRACE_ALL");
}

TEST_F(InterpTest, AnArmedDirtyCatchTripsOnTheDispatchIntoItsRange) {
    reset_machine();
    DebugDirtyCatch& c = dbg_dirty_catch();
    // The catch is shared by the whole process, so its state is copied here and put back at the
    // end.
    const DebugDirtyCatch saved = c;
    c.armed = 1;
    c.lo = 0x80010000u;
    c.hi = 0x80010100u;
    c.hits = 0;
    // The catch was changed directly through the reference, so the dispatch watch has to be set
    // again, as it is after the restore below.
    dbg_dispatch_watch_rearm();
    cpu.ctx.gpr[31] = 0x80012345u;
    dispatch_on_enter(&cpu.ctx, 0x80020000u);
    EXPECT_EQ(c.hits, 0u);
    dispatch_on_enter(&cpu.ctx, 0x80010010u);
    EXPECT_EQ(c.hits, 1u);
    EXPECT_EQ(c.target, 0x80010010u);
    EXPECT_EQ(c.ra, 0x80012345u);
    // The catch works once: a hit stores the target and the return address and disarms it.
    EXPECT_EQ(c.armed, 0);
    c = saved;
    dbg_dispatch_watch_rearm();
}

TEST_F(InterpTest, AnArmedParityTraceRecordsEachDispatchUntilDisarmed) {
    reset_machine();
    dbg_parity_reset();
    dbg_parity_arm(1);
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    dispatch_on_enter(&cpu.ctx, 0x80010100u);
    EXPECT_EQ(dbg_parity_total(), 2u);
    dbg_parity_arm(0);
    dispatch_on_enter(&cpu.ctx, 0x80010200u);
    EXPECT_EQ(dbg_parity_total(), 2u);
    dbg_parity_reset();
}

TEST_F(InterpTest, FnTraceIsIdleWithoutTargets) {
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    EXPECT_EQ(fntrace_sequence(), 0u);
    // The dispatch ring counts the call although no trace target is armed, so the two records are
    // independent.
    EXPECT_EQ(dispatch_ring_count(), 1u);
    fntrace_add_target(0x80010000u);
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    // Targets match on the exact address, so one instruction further on is not recorded.
    dispatch_on_enter(&cpu.ctx, 0x80010004u);
    EXPECT_EQ(fntrace_sequence(), 1u);
}

TEST_F(InterpTest, FnTraceTargets) {
    fntrace_add_target(0x80010000u);
    fntrace_add_target(0x80010000u);
    EXPECT_EQ(fntrace_armed_count(), 1u);
    // With the target already present, 40 more would make 41, but the list stops at 32 and drops
    // the rest. Index 31 therefore holds the thirty-first address added here.
    for (u32 i = 1; i <= 40; ++i) fntrace_add_target(0x80010000u + 4 * i);
    EXPECT_EQ(fntrace_armed_count(), 32u);
    EXPECT_EQ(fntrace_armed_at(31), 0x80010000u + 4 * 31);
    EXPECT_EQ(fntrace_armed_at(32), 0u);
    // Adding 0 is not a target but a request to empty the list.
    fntrace_add_target(0);
    EXPECT_EQ(fntrace_armed_count(), 0u);
}

TEST_F(InterpTest, FnTraceArmFromEnvironment) {
    // Separators may be mixed, and a word that is not a number is skipped without ending the list.
    // 12 is read as decimal.
    setenv("KELVANE_TEST_ARM", " 0x80010000;0x80020000, junk 12", 1);
    fntrace_arm_from_env("KELVANE_TEST_ARM");
    EXPECT_EQ(fntrace_armed_count(), 3u);
    EXPECT_EQ(fntrace_armed_at(1), 0x80020000u);
    EXPECT_EQ(fntrace_armed_at(2), 12u);
    setenv("KELVANE_TEST_ARM", "ALL", 1);
    fntrace_arm_from_env("KELVANE_TEST_ARM");
    // This address was not in the list armed before, so the record must come from "ALL".
    dispatch_on_enter(&cpu.ctx, 0x80030000u);
    EXPECT_EQ(fntrace_sequence(), 1u) << "all targets armed";
    unsetenv("KELVANE_TEST_ARM");
}

TEST_F(InterpTest, StackChangeRingSeesOnlyLargeMoves) {
    cpu.ctx.gpr[29] = 0x801FFF00u;
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    EXPECT_EQ(stack_change_count(), 0u) << "the first sp is only the reference";
    // A move of 0xFEF0 bytes is too small to be recorded. It does not become the new reference
    // either: the record below still gives 0x801FFF00 as the previous value.
    cpu.ctx.gpr[29] = 0x801F0010u;
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    EXPECT_EQ(stack_change_count(), 0u);
    cpu.ctx.gpr[29] = 0x800E1000u;
    dispatch_on_enter(&cpu.ctx, 0x80010040u);
    ASSERT_EQ(stack_change_count(), 1u);
    EXPECT_EQ(stack_change_at(0).previous_sp, 0x801FFF00u);
    EXPECT_EQ(stack_change_at(0).new_sp, 0x800E1000u);
    EXPECT_EQ(stack_change_at(0).pc, 0x80010040u);
}

TEST_F(InterpTest, GameEntryRunsItsActionsOnce) {
    game_entry_set_pc(0x80010000u);
    // Marks the text page as changed and the next line plants a byte in RAM, so that both effects
    // of reaching the entry point can be seen.
    mem_invalidate_code(0x10000, 0x1000);
    mem_ram_base()[3] = 0x77;
    dispatch_on_enter(&cpu.ctx, 0x80020000u);
    EXPECT_FALSE(game_entry_reached());
    dispatch_on_enter(&cpu.ctx, 0xA0010000u);
    EXPECT_TRUE(game_entry_reached()) << "any segment";
    EXPECT_EQ(dispatch_game_entry_reached(), 1);
    EXPECT_EQ(mem_needs_interp(0x80010000u), 0) << "the text pages are clean again";
    EXPECT_EQ(mem_ram_base()[3], 0u);
    // The page is marked again, because a second run of the entry actions would clean it and so
    // give itself away.
    mem_invalidate_code(0x10000, 0x1000);
    dispatch_on_enter(&cpu.ctx, 0x80010000u);
    EXPECT_EQ(mem_needs_interp(0x80010000u), 1) << "later dispatches do nothing";
}

}  // namespace
