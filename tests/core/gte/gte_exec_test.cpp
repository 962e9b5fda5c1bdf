// Command execution: undefined function numbers, the latency charge, the
// pre-command hook and the precision notes.
#include "gte_fixture.h"

#include "core/clock/clock.h"
#include "core/test_machine.h"

namespace gte_test {
namespace {

using GteExec = GteTest;

TEST_F(GteExec, UndefinedCommandsOnlyClearFlagAndAreLoggedOnce) {
    for (u32 i = 0; i < 32; ++i) {
        ctx.gte_data[i] = 0x01010101u * (i + 1);
        ctx.gte_ctrl[i] = 0x02020202u * (i + 1);
    }
    gte_sync_derived(&ctx);
    c(FLAG, 0x7FFFF000);
    testing::internal::CaptureStderr();
    const u32 ops[] = {0x00, 0x02, 0x1A, 0x3C};
    for (u32 op : ops) {
        const CpuContext before = ctx;
        run(cmd(op, kSf | kLm));
        EXPECT_EQ(std::memcmp(before.gte_data, ctx.gte_data, sizeof ctx.gte_data), 0) << std::hex << op;
        EXPECT_EQ(std::memcmp(before.gte_ctrl, ctx.gte_ctrl, 31 * sizeof(u32)), 0) << std::hex << op;
        EXPECT_EQ(flag(), 0u) << std::hex << op;
        c(FLAG, 0x00001000);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(gte_unknown_command_count(), 4u);
    EXPECT_EQ(log, "kelvane runtime: GTE command 0x0080400 has no defined function (0x00); executed as no operation\n");
}

TEST_F(GteExec, CommandsChargeTheirLatency) {
    reset_machine();
    TestCpu cpu;
    struct Case {
        u32 op, cycles;
    } cases[] = {{0x30, 22}, {0x01, 14}, {0x00, 14}, {0x3C, 0}, {0x28, 4}};
    for (const auto& k : cases) {
        gte_command(&cpu.ctx, cmd(k.op));
        EXPECT_EQ(cpu.ctx.gte_ready_cycle, clock_now() + k.cycles) << std::hex << k.op;
        cpu.ctx.gte_ready_cycle = 0;
    }
    const u64 ready = cpu.ctx.gte_ready_cycle;
    gte_execute_plain(&cpu.ctx, cmd(0x30));
    EXPECT_EQ(cpu.ctx.gte_ready_cycle, ready) << "the plain form charges nothing";
    reset_machine();
}

int g_hook_calls = 0;
int g_hook_result = 0;
int test_hook(CpuContext* c, u32 command) {
    ++g_hook_calls;
    EXPECT_TRUE((command & 0x3F) == 0x01 || (command & 0x3F) == 0x30);
    c->gte_ctrl[TRX] = 100;
    return g_hook_result;
}

TEST_F(GteExec, PreCommandHookMayRewriteTheTransformForOneCommand) {
    identity(0);
    c(H, 0x100);
    c(TRX, 7);
    d(VZ0, 0x100);
    g_hook_calls = 0;
    g_hook_result = 1;
    gte_set_pre_command_hook(test_hook);
    run(cmd(0x01, kSf));
    EXPECT_EQ(mac(1), 100);
    EXPECT_EQ(rc(TRX), 7u) << "restored when the hook returns nonzero";
    g_hook_result = 0;
    run(cmd(0x30, kSf));
    EXPECT_EQ(rc(TRX), 100u) << "kept when it returns 0";
    run(mvmva(0, 0, 0));
    EXPECT_EQ(g_hook_calls, 2) << "only the transforms call it";
    gte_reset();
    EXPECT_EQ(gte_pre_command_hook(), nullptr);
}

// MVMVA hands its results to the shadow: MAC1's record becomes plain for the
// value computed, except while the recording is paused.
TEST_F(GteExec, MvmvaIsNotedUnlessPaused) {
    shadow_on();
    auto mac1_record = [] {
        bool current = false;
        u32 value = 0;
        pgxp_shadow_peek(2, MAC1, &current, &value, nullptr, nullptr, nullptr, nullptr);
        return current ? value : 0xDEADu;
    };
    identity(0);
    vec(0, 5, 0, 0);
    run(mvmva(0, 0, 3, kSf));
    EXPECT_EQ(mac(1), 5);
    EXPECT_EQ(mac1_record(), 5u);
    pgxp_pause();
    EXPECT_EQ(pgxp_pause(), 0) << "one level";
    vec(0, 6, 0, 0);
    run(mvmva(0, 0, 3, kSf));
    EXPECT_EQ(mac(1), 6);
    EXPECT_EQ(mac1_record(), 5u) << "nothing noted while paused";
}

}  // namespace
}  // namespace gte_test
