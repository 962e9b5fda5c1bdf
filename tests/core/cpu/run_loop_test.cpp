// The run loop, guest threads in both scheduler modes, and their fatal paths.
#include "core/clock/clock.h"
#include "core/cpu/context.h"
#include "core/cpu/exception.h"
#include "core/cpu/faults.h"
#include "core/cpu/irq.h"
#include "core/cpu/run_loop.h"
#include "core/cpu/threads.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"
#include "diag/rings/parity_trace.h"
#include "modules/datashard/datashard.h"
#include "death_support.h"
#include "scripted_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

namespace run_loop_test {
namespace {

constexpr u32 kSr = CPU_COP0_SR;

class RunLoop : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        sched_reset();
        sched_threads_reset();
        cpu_context_init(&ctx);
        mem_set_sr_pointer(&ctx.cop0[kSr]);
        irq_set_cause_pointer(&ctx.cop0[CPU_COP0_CAUSE]);
    }
    void TearDown() override {
        irq_set_cause_pointer(nullptr);
        mem_set_sr_pointer(nullptr);
        unsetenv("PSX_HLE_SCHEDULER");
        unsetenv("PSX_FIBER_STACK_KB");
    }
    CpuContext ctx{};
};

std::vector<u32> g_pcs;

TEST_F(RunLoop, DispatchThatReturnsFinishesTheRun) {
    g_pcs.clear();
    scripted_backend_install([](CpuContext* c, u32 pc) {
        g_pcs.push_back(pc);
        c->pc = pc == 0x80010000u ? 0x80010100u : 0;
    });
    ctx.pc = 0x80010000u;
    cpu_run_guest(&ctx);
    EXPECT_EQ(g_pcs, (std::vector<u32>{0x80010000u, 0x80010100u}));
    EXPECT_EQ(sched_last_reason(), ESCAPE_FINISHED);
    EXPECT_FALSE(sched_active());
}

TEST_F(RunLoop, QuitRequestLeavesFromDeepInsideGuestCode) {
    scripted_backend_install([](CpuContext* c, u32 pc) {
        if (pc == 0x80010000u) {
            c->pc = 0x80010000u + 4;
            return;
        }
        sched_request_quit();
    });
    ctx.pc = 0x80010000u;
    cpu_run_guest(&ctx);
    EXPECT_TRUE(sched_quit_requested());
    EXPECT_EQ(sched_last_reason(), ESCAPE_QUIT);
    EXPECT_EQ(cpu_host_call_depth(), 0u);
}

u32 g_resumed_at = 0;
u32 g_v0_at_resume = 0;

TEST_F(RunLoop, RestoreResumesAtThePcWithTheLoadedRegistersEvenWithAThread) {
    install_tcbs(&ctx, 2, 0);
    ctx.mem.write32(test_tcb(0) + 0x88, 0x80020000u);
    g_resumed_at = 0;
    scripted_backend_install([](CpuContext* c, u32 pc) {
        if (pc == 0x80020000u) {
            c->gpr[2] = 0x5555;
            sched_restore_escape(0x80030000u);
        }
        if (pc == 0x80030000u) {
            g_resumed_at = pc;
            g_v0_at_resume = c->gpr[2];
        }
        c->pc = 0;
    });
    cpu_run_guest(&ctx);
    EXPECT_EQ(g_resumed_at, 0x80030000u);
    EXPECT_EQ(g_v0_at_resume, 0x5555u);
    EXPECT_TRUE(sched_restore_pending());
}

TEST_F(RunLoop, WithoutATcbArrayTheLoopRunsAtTheContextPc) {
    g_pcs.clear();
    ctx.mem.write32(0x108, TEST_PCB);
    ctx.mem.write32(TEST_PCB, test_tcb(0));  // 0x110 and 0x114 read 0
    scripted_backend_install([](CpuContext* c, u32 pc) {
        g_pcs.push_back(pc);
        c->pc = 0;
    });
    ctx.pc = 0x80040000u;
    cpu_run_guest(&ctx);
    EXPECT_EQ(g_pcs, std::vector<u32>{0x80040000u});
}

TEST_F(RunLoop, TcbValidity) {
    install_tcbs(&ctx, 4, 0);
    EXPECT_TRUE(bios_tcb_address_valid(&ctx, test_tcb(3)));
    EXPECT_FALSE(bios_tcb_address_valid(&ctx, test_tcb(0) + 96));
    EXPECT_FALSE(bios_tcb_address_valid(&ctx, test_tcb(4)));
    EXPECT_FALSE(bios_tcb_address_valid(&ctx, TEST_TCB_BASE - 0xC0));
    EXPECT_EQ(bios_tcb_valid(&ctx, test_tcb(1)), TCB_IN_USE);
}

TEST_F(RunLoop, HostCallDepthNeverGoesBelowZero) {
    EXPECT_EQ(cpu_host_call_leave(), 0u);
    cpu_host_call_enter();
    cpu_host_call_enter();
    EXPECT_EQ(cpu_host_call_leave(), 1u);
}

TEST_F(RunLoop, TcbSaveAndRestoreLayout) {
    install_tcbs(&ctx, 2, 0);
    for (u32 r = 0; r < 32; ++r) ctx.gpr[r] = 0x100 + r;
    ctx.hi = 0xAAAA;
    ctx.lo = 0xBBBB;
    ctx.cop0[kSr] = 0x0D;
    ctx.cop0[CPU_COP0_CAUSE] = 0x20;
    const u32 t = test_tcb(1);
    save_context_to_tcb(&ctx, t, 0x80012345u);
    EXPECT_EQ(ctx.mem.read32(t + 8 + 4 * 26), 0u);  // k0 is not saved
    EXPECT_EQ(ctx.mem.read32(t + 8 + 4 * 31), 0x11Fu);
    EXPECT_EQ(ctx.mem.read32(t + 0x88), 0x80012345u);
    EXPECT_EQ(ctx.mem.read32(t + 0x8C), 0xAAAAu);
    EXPECT_EQ(ctx.mem.read32(t + 0x94), 0x34u);  // status stack pushed
    ctx.mem.write32(t + 0x94, 0x34u);
    CpuContext other{};
    cpu_context_init(&other);
    EXPECT_EQ(restore_context_from_tcb(&other, t), 0x80012345u);
    EXPECT_EQ(other.cop0[kSr], 0x3Du);
    EXPECT_EQ(other.gpr[26], 0x80012345u);  // k0 = resume pc
    EXPECT_EQ(other.gpr[5], 0x105u);
    EXPECT_EQ(other.lo, 0xBBBBu);
}

// Two guest threads that take turns through ChangeThread: each appends its
// letter and a counter to a log in guest RAM, then switches to the other.
constexpr u32 kLog = 0x80050000u;
constexpr u32 kThreadA = 0x80060000u, kThreadB = 0x80070000u, kAfterSwitch = 0x4;

void log_append(CpuContext* c, u32 value) {
    const u32 n = c->mem.read32(kLog);
    c->mem.write32(kLog + 4 + 4 * n, value);
    c->mem.write32(kLog, n + 1);
}

// Thread A starts a data-shard capture at its first step.
bool g_capture_in_a = false;

// A thread's code: pc = base runs a step and calls ChangeThread; pc = base + 4
// is the return address the switch resumes at (HLE) or the call continues
// after (fibers). s0 counts the thread's own steps.
void thread_code(CpuContext* c, u32 pc) {
    const u32 base = pc & ~0xFFFFu;
    const u32 other = base == kThreadA ? test_tcb(1) : test_tcb(0);
    const u32 letter = base == kThreadA ? 0xA0 : 0xB0;
    if ((pc & 0xFFFF) == 0 || (pc & 0xFFFF) == kAfterSwitch) {
        for (;;) {
            if (c->gpr[16] >= 3) {
                c->pc = 0;
                return;
            }
            if (g_capture_in_a && base == kThreadA && c->gpr[16] == 0) datashard_enter(c, 0x00012340u);
            log_append(c, letter + c->gpr[16]);
            c->gpr[16] += 1;
            c->gpr[31] = base + kAfterSwitch;
            c->gpr[4] = 3;
            c->gpr[5] = other;
            if (cpu_syscall(c) != 0) return;  // control moved (a reload)
            // The fiber mode comes back here with the registers restored.
        }
    }
    c->pc = 0;
}

std::vector<u32> run_two_threads(CpuContext& ctx) {
    install_tcbs(&ctx, 2, 0);
    ctx.mem.write32(kLog, 0);
    const u32 b = test_tcb(1);
    ctx.mem.write32(b + 0x88, kThreadB);
    ctx.mem.write32(b + 8 + 4 * 29, 0x801F0000u);
    ctx.mem.write32(b + 0x94, 0x0000040Cu);
    ctx.pc = kThreadA;
    ctx.mem.write32(test_tcb(0) + 0x88, kThreadA);
    scripted_backend_install(thread_code);
    cpu_run_guest(&ctx);
    std::vector<u32> log;
    const u32 n = ctx.mem.read32(kLog);
    for (u32 i = 0; i < n && i < 64; ++i) log.push_back(ctx.mem.read32(kLog + 4 + 4 * i));
    return log;
}

struct SchedulerCase {
    const char* name;
    const char* hle;  // PSX_HLE_SCHEDULER, unset by the fixture's tear-down
    u32 fiber_slots;
};

class RunLoopThreads : public RunLoop, public ::testing::WithParamInterface<SchedulerCase> {};

// Both scheduler modes give the same switches.
TEST_P(RunLoopThreads, TwoThreadsSwitchAlike) {
    const SchedulerCase& c = GetParam();
    setenv("PSX_HLE_SCHEDULER", c.hle, 1);
    EXPECT_EQ(run_two_threads(ctx), (std::vector<u32>{0xA0, 0xB0, 0xA1, 0xB1, 0xA2, 0xB2}));
    EXPECT_EQ(sched_use_hle(), c.hle[0] == '1');
    if (c.fiber_slots) EXPECT_EQ(sched_fiber_slots_used(), c.fiber_slots);
}

// The parity trace sees every switch as the caller asked for it (to the
// other thread, resuming at its return address), alike in both modes, and,
// when a thread's code returns, the yield back to the thread that switched
// to it.
TEST_P(RunLoopThreads, TheParityTraceRecordsEachSwitchAndTheYield) {
    setenv("PSX_HLE_SCHEDULER", GetParam().hle, 1);
    dbg_parity_configure(0, 0, 0, 0, nullptr, 0);
    dbg_parity_reset();
    dbg_parity_arm(1);
    run_two_threads(ctx);
    dbg_parity_arm(0);
    std::vector<ParityRecord> records(dbg_parity_total());
    records.resize(dbg_parity_copy(records.data(), static_cast<u32>(records.size())));
    dbg_parity_reset();
    std::vector<std::pair<u32, u32>> switches;  // (target, pc) of ChangeThread
    std::vector<u32> yields;
    for (const ParityRecord& r : records) {
        if (r.kind == PARITY_CHANGETHREAD) switches.emplace_back(r.target, r.pc);
        if (r.kind == PARITY_YIELD) yields.push_back(r.target);
    }
    const u32 a = test_tcb(0), b = test_tcb(1);
    const u32 to_a = kThreadB + kAfterSwitch, to_b = kThreadA + kAfterSwitch;
    EXPECT_EQ(switches, (std::vector<std::pair<u32, u32>>{
                            {b, to_b}, {a, to_a}, {b, to_b}, {a, to_a}, {b, to_b}, {a, to_a}}));
    // A finished its three steps on its own; B's code returned to A's.
    // A finishes first. The deterministic scheduler then yields to B, which
    // switched to A last; with fibers A runs on the main fiber, and its
    // return ends the run.
    EXPECT_EQ(yields, GetParam().hle[0] == '1' ? std::vector<u32>{b} : std::vector<u32>{});
}

// A data-shard capture running when its thread switches away is poisoned
// for the switch and then ended, in both modes, as the context-switch hook
// ends it; nothing is left recording.
TEST_P(RunLoopThreads, AThreadSwitchEndsADataShardCapture) {
    setenv("PSX_HLE_SCHEDULER", GetParam().hle, 1);
    datashard_reset();
    datashard_set_enabled(1);
    g_capture_in_a = true;
    run_two_threads(ctx);
    g_capture_in_a = false;
    const DatashardStats stats = datashard_stats();
    const int recording = datashard_recording;
    datashard_reset();
    EXPECT_EQ(stats.poison_thread, 1u);
    EXPECT_EQ(stats.poison_stale, 0u);
    EXPECT_EQ(stats.captures_ok, 0u);
    EXPECT_EQ(recording, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, RunLoopThreads,
                         ::testing::Values(SchedulerCase{"Hle", "1", 0}, SchedulerCase{"Fiber", "0", 2}),
                         [](const auto& info) { return info.param.name; });

TEST_F(RunLoop, ChangeThreadToTheCurrentThreadDoesNothing) {
    install_tcbs(&ctx, 2, 1);
    ctx.gpr[4] = 3;
    ctx.gpr[5] = test_tcb(1);
    ctx.gpr[8] = 0x77;
    EXPECT_EQ(cpu_syscall(&ctx), 0);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(ctx.gpr[8], 0x77u);
}

TEST_F(RunLoop, ChangeThreadOutsideTheArrayReloadsTheCurrentThread) {
    install_tcbs(&ctx, 2, 1);
    const u32 t = test_tcb(1);
    ctx.mem.write32(t + 0x88, 0x80012000u);
    ctx.mem.write32(t + 8 + 4 * 8, 0x4242);
    ctx.mem.write32(t + 0x94, 0x34);
    ctx.gpr[4] = 3;
    ctx.gpr[5] = 0x80300000u;
    EXPECT_EQ(cpu_syscall(&ctx), 1);
    EXPECT_EQ(ctx.pc, 0x80012000u);
    EXPECT_EQ(ctx.gpr[8], 0x4242u);
    EXPECT_EQ(ctx.cop0[kSr], 0x3Du);
}

TEST_F(RunLoop, FiberStackSize) {
    setenv("PSX_FIBER_STACK_KB", "64", 1);
    reset_machine();
    sched_threads_reset();
    EXPECT_EQ(sched_fiber_stack_bytes(), 256u * 1024);
    unsetenv("PSX_FIBER_STACK_KB");
    reset_machine();
    sched_threads_reset();
    EXPECT_EQ(sched_fiber_stack_bytes(), 1024u * 1024);
}

// --- fatal paths ---------------------------------------------------------------

using RunLoopDeath = RunLoop;

TEST_F(RunLoopDeath, RestoreToANonDispatchablePcHalts) {
    for (u32 pc : {0u, EXCEPTION_SENTINEL}) {
        char want[96];
        std::snprintf(want, sizeof want, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
        expect_crash([pc] { sched_restore_escape(pc); }, want);
    }
}

TEST_F(RunLoopDeath, SentinelResumePcInTheCurrentTcbHalts) {
    install_tcbs(&ctx, 1, 0);
    ctx.mem.write32(test_tcb(0) + 0x88, EXCEPTION_SENTINEL);
    scripted_backend_install([](CpuContext* c, u32) { c->pc = 0; });
    expect_crash([this] { cpu_run_guest(&ctx); },
                 "fatal: exception sentinel 0x80000048 persisted in TCB 0x80001000 resume PC "
                 "(restore_context_from_tcb)");
}

TEST_F(RunLoopDeath, ZeroResumePcInTheCurrentTcbHalts) {
    install_tcbs(&ctx, 1, 0);
    scripted_backend_install([](CpuContext* c, u32) { c->pc = 0; });
    expect_crash([this] { cpu_run_guest(&ctx); },
                 "scheduler: TCB 0x80001000 has non-dispatchable resume PC 0x00000000");
}

TEST_F(RunLoopDeath, FullFiberTableHalts) {
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    setenv("PSX_FIBER_STACK_KB", "256", 1);
    expect_crash(
        [this] {
            install_tcbs(&ctx, 40, 0);
            for (u32 i = 0; i < 40; ++i) ctx.mem.write32(test_tcb(i) + 0x88, 0x80060000u + i * 0x100);
            // Every thread switches on to the next one, never back.
            scripted_backend_install([](CpuContext* c, u32 pc) {
                const u32 i = (pc - 0x80060000u) / 0x100;
                c->gpr[31] = pc + 4;
                c->gpr[4] = 3;
                c->gpr[5] = test_tcb(i + 1);
                cpu_syscall(c);
                c->pc = 0;
            });
            ctx.pc = 0x80060000u;
            cpu_run_guest(&ctx);
        },
        "BIOS thread fiber table full");
}

}  // namespace
}  // namespace run_loop_test
