// Calls from interpreted code into code that runs elsewhere (a native module,
// the compiled BIOS): the callee must come back to the return address with
// the caller's stack, or the stack bail unwinds.
#include "kelvane/abi.h"
#include "modules/bios_backend.h"
#include "modules/overlay_runtime.h"
#include "interp_fixture.h"

using namespace mips;

namespace nested_call_test {
namespace {

constexpr u32 kCode = 0x80100000u;
constexpr u32 kCallee = 0x80060000u;

// How the stand-in callee behaves.
struct Callee {
    // Handed back by native_callee as the hook's result; 1 tells the caller that the callee ran.
    int ran = 1;
    s32 sp_change = 0;
    // 0 stands for a plain return, after which step yields ra, here kCode + 8. A nonzero value is
    // handed on as the next pc, and last_result becomes 1.
    u32 leave_pc = 0;
    int calls = 0;
};
Callee callee;

int native_callee(CpuContext* ctx, u32 pc) {
    ++callee.calls;
    EXPECT_EQ(pc, kCallee);
    // The cast lets a negative change wrap: -0x20 turns 0x801FF000 into 0x801FEFE0.
    ctx->gpr[29] += static_cast<u32>(callee.sp_change);
    ctx->pc = callee.leave_pc;
    return callee.ran;
}

void bios_call(CpuContext* ctx, u32 pc, u32 return_pc) {
    ++callee.calls;
    EXPECT_EQ(pc, kCallee);
    // The jal sits at kCode and its delay slot at kCode + 4, so the call returns to kCode + 8.
    EXPECT_EQ(return_pc, kCode + 8);
    ctx->pc = callee.leave_pc;
}

const psx_bios_image kImage = {};
const CompiledModule kModule = {&kImage, nullptr, bios_call, nullptr, 0, nullptr, 0};

class NestedCallTest : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        // The callee is shared by all tests here, so settings and the call count must start
        // afresh.
        callee = Callee{};
        reg(29) = 0x801FF000u;
        put(kCode, {jal(kCallee), NOP, NOP});
    }
    void TearDown() override {
        overlay_set_dispatch_test_hook(nullptr);
        bios_backend_reset(nullptr);
    }
};

TEST_F(NestedCallTest, NativeCalleeThatReturnsContinuesAfterTheCall) {
    overlay_set_dispatch_test_hook(native_callee);
    EXPECT_EQ(step(kCode), kCode + 8);
    EXPECT_EQ(last_result, 0);
    EXPECT_EQ(callee.calls, 1);
    EXPECT_EQ(bail_pending, 0);
}

TEST_F(NestedCallTest, CalleeReturningWithAnotherStackStartsABail) {
    overlay_set_dispatch_test_hook(native_callee);
    callee.sp_change = -0x20;
    EXPECT_EQ(step(kCode), kCode + 8) << "the pc becomes ra";
    EXPECT_EQ(last_result, 1);
    EXPECT_EQ(bail_pending, 1);
    EXPECT_EQ(bail_first, 1u);
    // The bail is still pending when step returns, and TearDown here does not clear it.
    bail_pending = 0;
}

TEST_F(NestedCallTest, CalleeClobberingRaStartsABail) {
    // Leaves sp alone, so the changed ra is enough to start the bail. With pc 0 the step yields
    // the clobbered ra, not kCode + 8.
    overlay_set_dispatch_test_hook([](CpuContext* ctx, u32) {
        ctx->gpr[31] = 0x80070000u;
        ctx->pc = 0;
        return 1;
    });
    EXPECT_EQ(step(kCode), 0x80070000u);
    EXPECT_EQ(bail_pending, 1);
    bail_pending = 0;
}

TEST_F(NestedCallTest, CalleeThatEndsElsewhereHandsThatPcOn) {
    overlay_set_dispatch_test_hook(native_callee);
    callee.leave_pc = 0x80080000u;
    EXPECT_EQ(step(kCode), 0x80080000u);
    EXPECT_EQ(last_result, 1);
    EXPECT_EQ(bail_pending, 0);
}

TEST_F(NestedCallTest, PendingBailUnwindsWithoutFurtherCode) {
    overlay_set_dispatch_test_hook([](CpuContext* ctx, u32) {
        bail_pending = 1;
        ctx->pc = 0x80090000u;
        return 1;
    });
    EXPECT_EQ(step(kCode), 0x80090000u);
    EXPECT_EQ(last_result, 1);
    bail_pending = 0;
}

TEST_F(NestedCallTest, CompiledBiosCalleeRunsToItsReturn) {
    // No dispatch hook is set in this test, so the call reaches bios_call through kModule.
    ASSERT_EQ(bios_backend_select(&kModule), 1);
    EXPECT_EQ(step(kCode), kCode + 8);
    EXPECT_EQ(last_result, 0);
    EXPECT_EQ(callee.calls, 1);
    callee.leave_pc = 0x80080000u;
    EXPECT_EQ(step(kCode), 0x80080000u) << "a callee that ends elsewhere";
    EXPECT_EQ(last_result, 1);
}

}  // namespace
}  // namespace nested_call_test
