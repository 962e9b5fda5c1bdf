// The call/return watch over interpreted calls: an interpreted JALR inside the
// watched range opens a record, and the callee's end completes it with its
// outcome and the registers after the call. A compiled game function always
// leaves the pc at its return target, which the interpreter's call handling
// counts as "ended elsewhere" (3) before going on there; a callee that comes
// back with the pc left at 0 (a native overlay function) returned normally.
#include "game_machine_support.h"

#include "core/interp/dispatch_diag.h"
#include "core/interp/interp.h"
#include "core/memory/bus.h"
#include "difftest.h"
#include "modules/overlay_runtime.h"

namespace {

constexpr u32 kCall = 0x80180000u;  // interpretable RAM above the program
constexpr u32 kRegV0 = 2, kRegA0 = 4, kRegT0 = 8, kRegSp = 29, kRegRa = 31;

class CallRetWatch : public GameMachine {
protected:
    void SetUp() override {
        GameMachine::SetUp();
        if (IsSkipped()) return;
        load(true);
        ASSERT_TRUE(run().returned);
        r = *reinterpret_cast<const DifftestResults*>(mem_ram_base() + (DIFFTEST_RESULTS_ADDR & 0x1FFFFFu));
        dispatch_diag_reset();
        const u32 jalr = (kRegT0 << 21) | (kRegRa << 11) | 0x09u;  // jalr ra, t0
        mem_write32(kCall, jalr);
        mem_write32(kCall + 4, 0);
        ctx.gpr[kRegT0] = r.addr_leaf;
        ctx.gpr[kRegA0] = 5;
        ctx.gpr[kRegSp] = 0x80100000u;
        ctx.pc = 0;
    }
    void TearDown() override {
        dispatch_diag_reset();
        GameMachine::TearDown();
    }
    // Runs the JALR at kCall; the pc that runs next.
    u32 step_call() {
        u32 next = kCall + 4;
        const int result = interp_step(&ctx, kCall, mem_read32(kCall), &next);
        return result ? ctx.pc : next;
    }
    DifftestResults r{};
};

TEST_F(CallRetWatch, CompiledCalleeEndsAtItsReturnTarget) {
    dbg_callret_set_range(kCall, kCall + 8);
    ASSERT_TRUE(dbg_callret_watch_active());
    EXPECT_EQ(step_call(), kCall + 8);
    ASSERT_EQ(dispatch_call_watch_count(), 1u);
    const CallRetRecord rec = dispatch_call_watch_entry(0);
    EXPECT_EQ(rec.outcome, static_cast<u32>(CALLRET_MIXED_ELSEWHERE));
    EXPECT_EQ(rec.end_pc, kCall + 8);
    EXPECT_EQ(rec.call_pc, kCall);
    EXPECT_EQ(rec.target, r.addr_leaf);
    EXPECT_EQ(rec.ra, kCall + 8) << "the link is written before the call";
    EXPECT_EQ(rec.end_sp, 0x80100000u);
    EXPECT_EQ(rec.end_v0, ctx.gpr[kRegV0]);
    EXPECT_EQ(rec.bail, 0u);
}

TEST_F(CallRetWatch, NativeCalleeThatReturnsNormally) {
    // Not a compiled game entry: the native overlay runtime takes the call.
    ctx.gpr[kRegT0] = 0x80170000u;
    overlay_set_dispatch_test_hook([](CpuContext* c, u32) {
        c->gpr[kRegV0] = 99;
        c->pc = 0;
        return 1;
    });
    dbg_callret_set_range(kCall, kCall + 8);
    EXPECT_EQ(step_call(), kCall + 8);
    overlay_set_dispatch_test_hook(nullptr);
    const CallRetRecord rec = dispatch_call_watch_entry(0);
    EXPECT_EQ(rec.outcome, static_cast<u32>(CALLRET_NATIVE_RETURNED));
    EXPECT_EQ(rec.end_v0, 99u);
}

TEST_F(CallRetWatch, CallsOutsideTheRangeAreNotRecorded) {
    dbg_callret_set_range(kCall + 8, kCall + 16);
    EXPECT_EQ(step_call(), kCall + 8);
    EXPECT_EQ(dispatch_call_watch_count(), 0u);
    dbg_callret_set_range(kCall + 8, kCall);
    EXPECT_FALSE(dbg_callret_watch_active()) << "low >= high is empty";
}

}  // namespace
