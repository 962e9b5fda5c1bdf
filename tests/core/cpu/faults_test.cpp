// System calls, trampolines of targets without code, and the fault reports.
#include "core/cpu/context.h"
#include "core/cpu/exception.h"
#include "core/cpu/faults.h"
#include "core/cpu/fatal.h"
#include "core/cpu/irq.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"
#include "death_support.h"
#include "scripted_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace faults_test {
namespace {

constexpr u32 kSr = CPU_COP0_SR;

// Gives each test a reset machine with the fault records cleared. SR and Cause are shared by
// pointer with the bus and the interrupt code, so TearDown detaches them before ctx is destroyed.
class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        sched_reset();
        sched_threads_reset();
        cpu_faults_reset();
        cpu_context_init(&ctx);
        mem_set_sr_pointer(&ctx.cop0[kSr]);
        irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
    }
    void TearDown() override {
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
        // Two groups of tests need the default here, so the "0" set by one test must not outlast
        // it.
        unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    }
    void w(u32 address, u32 value) { ctx.mem.write32(address, value); }
    CpuContext ctx{};
};

TEST_F(Faults, CriticalSectionSystemCalls) {
    struct Case {
        u32 a0, sr, sr_after, v0;
    };
    // a0 = 1 enters the critical section: 0x401 loses IEc and v0 is 1 because interrupts were on,
    // while 0x400 stays and gives 0. a0 = 2 leaves it by setting IEc and IM2, so 0 becomes 0x401,
    // and v0 keeps the 0 stored before the call.
    const Case cases[] = {{1, 0x401, 0x400, 1}, {1, 0x400, 0x400, 0}, {2, 0x000, 0x401, 0}};
    for (const Case& c : cases) {
        ctx.gpr[4] = c.a0;
        ctx.gpr[2] = 0;
        ctx.cop0[kSr] = c.sr;
        ctx.pc = 0x80010000u;
        // A result of 0 with pc 0 means the call was completed here, without entering a guest
        // handler; the other system calls below return 1.
        EXPECT_EQ(cpu_syscall(&ctx), 0);
        EXPECT_EQ(ctx.pc, 0u);
        EXPECT_EQ(ctx.cop0[kSr], c.sr_after) << c.a0 << " " << c.sr;
        EXPECT_EQ(ctx.gpr[2], c.v0);
    }
}

// The trip-wire latches the first return address of 1 that appears, once.
TEST_F(Faults, ReturnAddressTripwireLatchesOnce) {
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = 1;
    // The arguments are the previous ra, the pc and a site number. A latch needs ra to become 1,
    // so a previous value of 1 does not count.
    cpu_capture_first_anomaly(&ctx, 1, 0x80010000u, 7);  // ra was already 1: nothing new
    ctx.gpr[31] = 0x80010008u;
    cpu_capture_first_anomaly(&ctx, 0x80010000u, 0x80010004u, 7);  // ra is not 1
    EXPECT_EQ(cpu_ra_tripwire().latched, 0u);
    ctx.gpr[31] = 1;
    cpu_capture_first_anomaly(&ctx, 0x80010008u, 0x80010010u, 3);
    // sp is changed so that a second latch would show in the record as sp 0, besides the wrong
    // site and pc.
    ctx.gpr[29] = 0;
    cpu_capture_first_anomaly(&ctx, 0x80010020u, 0x80010030u, 4);  // already latched
    const RaTripwireRecord r = cpu_ra_tripwire();
    EXPECT_EQ(r.latched, 1u);
    EXPECT_EQ(r.site, 3u);
    EXPECT_EQ(r.pc, 0x80010010u);
    EXPECT_EQ(r.prev_ra, 0x80010008u);
    EXPECT_EQ(r.in_exception, 0u);
    EXPECT_EQ(r.sp, 0x801FFF00u);
    cpu_faults_reset();
    EXPECT_EQ(cpu_ra_tripwire().latched, 0u);
}

// Filled by the scripted handler, which is a captureless lambda and has no other way to hand its
// values to the test.
u32 g_handler_pc = 0, g_handler_epc = 0, g_handler_sr = 0, g_handler_cause = 0;

TEST_F(Faults, OtherSystemCallsRaiseTheGuestException) {
    // Makes a handler present; SystemCallWithoutHandler leaves this word alone and gets the fatal
    // report. A lui by itself is not a decodable pair, so entry is at 80000080h itself.
    w(0x80000080u, 0x3C1A8000u);
    scripted_backend_install([](CpuContext* c, u32 pc) {
        g_handler_pc = pc;
        g_handler_epc = c->cop0[CPU_COP0_EPC];
        g_handler_sr = c->cop0[CPU_COP0_SR];
        g_handler_cause = c->cop0[CPU_COP0_CAUSE];
        c->pc = 0;
    });
    ctx.gpr[4] = 0;
    ctx.cop0[kSr] = 0x401;
    ctx.pc = 0x80012340u;
    EXPECT_EQ(cpu_syscall(&ctx), 1);
    EXPECT_EQ(g_handler_pc, 0x80000080u);
    EXPECT_EQ(g_handler_epc, 0x80012340u);
    EXPECT_EQ(g_handler_sr, 0x404u);
    // Exception code 8, a system call, sits in bits 2..6 of Cause: 8 << 2 = 0x20.
    EXPECT_EQ(g_handler_cause & 0x7Cu, 0x20u);
}

// jr ra; j; addiu+jr with an addiu delay slot; lui+ori+jr; lui+addiu table
// jump. The delay slot of the addiu+jr form is run (t1 = 7); no other form
// has one.
struct TrampolineCase {
    const char* name;
    // Rows give fewer than seven words; the rest are zero, which is a nop.
    u32 words[7];
    u32 want_pc;
    u32 want_t1;
};

class FaultsTrampoline : public Faults, public ::testing::WithParamInterface<TrampolineCase> {};

// Writes the row's code at the target, then dispatches to it as an address without compiled code.
// The call must work out where the code leads and leave that in pc.
TEST_P(FaultsTrampoline, TargetWithoutCodeFollowsTheTrampoline) {
    constexpr u32 kTarget = 0x80012000u;
    for (u32 i = 0; i < 7; ++i) w(kTarget + 4 * i, GetParam().words[i]);
    ctx.gpr[31] = 0x80099990u;
    ctx.gpr[5] = 2;
    // The table row computes 0x80050000 + 0x100, adds a1 * 4 = 8 and loads at offset 8, so the
    // entry it reads is at 0x80050110.
    w(0x80050100u + 8 + 2 * 4, 0x80077770u);
    cpu_unknown_dispatch(&ctx, kTarget, kTarget & 0x1FFFFFFFu);
    EXPECT_EQ(ctx.pc, GetParam().want_pc);
    EXPECT_EQ(ctx.gpr[9], GetParam().want_t1);
}

// The j row keeps the top four bits of its own address: 0x10000 << 2 is 0x40000, giving
// 0x80040000. The addiu row jumps to 0x1000, and its delay slot puts 7 in t1.
INSTANTIATE_TEST_SUITE_P(
    Rows, FaultsTrampoline,
    ::testing::Values(TrampolineCase{"JrRa", {0x03E00008u}, 0x80099990u, 0},
                      TrampolineCase{"J", {0x08010000u}, 0x80040000u, 0},
                      TrampolineCase{"AddiuJr", {0x240A1000u, 0x01400008u, 0x24090007u}, 0x00001000u, 7},
                      TrampolineCase{"LuiOriJr", {0x3C0A8003u, 0x354A0040u, 0x01400008u}, 0x80030040u, 0},
                      TrampolineCase{"TableJump",
                                     {0x3C0A8005u, 0x254A0100u, 0x00055880u, 0x014B5021u, 0x8D4A0008u, 0x01400008u},
                                     0x80077770u,
                                     0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Faults, UnknownTargetsStopWithoutFailFast) {
    // Set before the second reset_machine so that the reset machine runs with the switch in place.
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    reset_machine();
    // A nonzero start value, so that the 0 afterwards must have been stored by the call.
    ctx.pc = 0x1234;
    cpu_unknown_dispatch(&ctx, 0x80012000u, 0x12000u);
    EXPECT_EQ(ctx.pc, 0u);
    cpu_unknown_dispatch(&ctx, 0, 0);
    EXPECT_EQ(ctx.pc, 0u);
}

using FaultsDeath = Faults;

TEST_F(FaultsDeath, SystemCallWithoutHandler) {
    ctx.gpr[4] = 7;
    ctx.pc = 0x80012340u;
    expect_crash([this] { cpu_syscall(&ctx); }, "SYSCALL 7 with no handler @ PC=0x80012340");
}

TEST_F(FaultsDeath, BreakAndOverflow) {
    // The break takes its pc as an argument, while the overflow report reads it from the context,
    // which is why ctx.pc is set before the second call.
    expect_crash([this] { cpu_break(&ctx, 0x12345, 0x80010010u); }, "BREAK @ PC=0x80010010, code=0x12345");
    ctx.pc = 0x80010020u;
    expect_crash([this] { cpu_overflow(&ctx); }, "OVERFLOW @ PC=0x80010020");
}

TEST_F(FaultsDeath, AddressErrorsNameLoadsAndStores) {
    // The instruction at the reported pc decides the name: the load gives ADEL and the store ADES,
    // for the same bad address.
    w(0x80010000u, 0x8C820001u);  // lw v0, 1(a0)
    w(0x80010004u, 0xAC820001u);  // sw v0, 1(a0)
    for (u32 i = 0; i <= 10; ++i) w(0x800DFEE0u + 4 * i, 0x100 + i);
    ctx.gpr[31] = 0x80011111u;
    const char* tail =
        " ra=0x80011111 v0=0x00000000 a0=0x00000000 t9=0x00000000 (hit #1)\n  Callback table at 0x800DFEE0: "
        "[0]=0x00000100 [1]=0x00000101 [2]=0x00000102 [3]=0x00000103 [4]=0x00000104 [5]=0x00000105 "
        "[6]=0x00000106 [7]=0x00000107 [8]=0x00000108 [9]=0x00000109 [10]=0x0000010A\n  Mask=0x0000010B s0=0x00000000 "
        "s1=0x00000000 s2=0x00000000";
    const std::string load = std::string("ADEL: addr=0x80001001 PC=0x80010000") + tail;
    const std::string store = std::string("ADES: addr=0x80001001 PC=0x80010004") + tail;
    // The word right after the eleven table entries, 0x800DFEE0 + 11 * 4, which the report prints
    // as Mask.
    w(0x800DFF0Cu, 0x10B);
    // Both reports say hit #1 because each body runs in its own child, so the count made by the
    // first is lost with it.
    expect_crash([this] { cpu_address_error(&ctx, 0x80001001u, 0x80010000u); }, load.c_str());
    expect_crash([this] { cpu_address_error(&ctx, 0x80001001u, 0x80010004u); }, store.c_str());
}

TEST_F(FaultsDeath, MisalignedTargetReport) {
    // One word holds the misaligned target and the other its aligned form, so that each of the two
    // RAM scans has a known place to find.
    w(0x80002000u, 0x80012345u);
    w(0x80002010u, 0x80012344u);
    ctx.gpr[31] = 0x80010008u;
    expect_crash_prefix([this] { cpu_unknown_dispatch(&ctx, 0x80012345u, 0x00012345u); },
                        "DISPATCH FATAL: misaligned target 0x80012345\n  aligned form: 0x80012344\n"
                        "  physical:     0x00012345\n");
    const std::string& report = last_crash_text();
    EXPECT_NE(report.find("  $ra:          0x80010008\n"), std::string::npos);
    // No dispatch has been recorded, and the report must still print the heading with an empty
    // list.
    EXPECT_NE(report.find("\n  dispatch_tail (last 0 of 0):\n\n  RAM scan"), std::string::npos);
    EXPECT_NE(report.find("\n  RAM scan for 0x80012345:\n    RAM[0x80002000] = 0x80012345\n"), std::string::npos);
    EXPECT_NE(report.find("\n  RAM scan for 0x80012344:\n    RAM[0x80002010] = 0x80012344\n"), std::string::npos);
}

// The switch is not set, so stopping is the default. Nothing was written at the target, so there
// is no trampoline to follow.
TEST_F(FaultsDeath, FailFastUnknownDispatch) {
    ctx.gpr[31] = 0x80010008u;
    expect_crash_prefix([this] { cpu_unknown_dispatch(&ctx, 0x80012000u, 0x00012000u); },
                        "FAIL-FAST unknown dispatch: addr=0x80012000 phys=0x00012000 ra=0x80010008 a0=0x00000000 "
                        "a1=0x00000000 \xE2\x80\x94 see psx_last_run_report.json\n");
}

}  // namespace
}  // namespace faults_test
