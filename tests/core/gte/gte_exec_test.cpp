// Command execution: undefined function numbers, the latency charge, the
// pre-command hook and the precision notes.
#include "gte_fixture.h"

#include "core/clock/clock.h"
#include "core/test_machine.h"

#include <algorithm>
#include <random>
#include <vector>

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

// The commands that write few registers, with the registers they read and
// those they write (IRGB and ORGB follow IR). From any state, every other
// register keeps its value, and the results depend on the inputs alone.
TEST_F(GteExec, CommandsChangeOnlyTheirResultsFromTheirInputs) {
    struct Case {
        const char* name;
        u32 command;
        std::vector<u32> data_in, ctrl_in, data_out;
    };
    const std::vector<u32> rt_tr_projection = {0, 1, 2, 3, 4, 5, 6, 7, OFX, OFY, H, DQA, DQB};
    const std::vector<u32> transform_out = {IR0, IR1, IR2, IR3, SXY0, SXY1, SXY2, SXYP, SZ0, SZ1,
                                            SZ2, SZ3, MAC0, MAC1, MAC2, MAC3, IRGB, ORGB};
    const Case cases[] = {
        {"RTPS", cmd(0x01, kSf), {VXY0, VZ0, SXY1, SXY2, SZ1, SZ2, SZ3}, rt_tr_projection, transform_out},
        {"RTPT", cmd(0x30, kSf), {VXY0, VZ0, VXY1, VZ1, VXY2, VZ2, SZ3}, rt_tr_projection, transform_out},
        {"RTPT lm", cmd(0x30, kLm), {VXY0, VZ0, VXY1, VZ1, VXY2, VZ2, SZ3}, rt_tr_projection, transform_out},
        {"NCLIP", cmd(0x06), {SXY0, SXY1, SXY2}, {}, {MAC0}},
        {"AVSZ3", cmd(0x2D), {SZ1, SZ2, SZ3}, {ZSF3}, {OTZ, MAC0}},
        {"AVSZ4", cmd(0x2E), {SZ0, SZ1, SZ2, SZ3}, {ZSF4}, {OTZ, MAC0}},
        {"SQR", cmd(0x28, kSf), {IR1, IR2, IR3}, {}, {IR1, IR2, IR3, MAC1, MAC2, MAC3, IRGB, ORGB}},
    };
    auto has = [](const std::vector<u32>& v, u32 i) { return std::find(v.begin(), v.end(), i) != v.end(); };
    u32 seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed ^ (seed >> 15); };
    for (const Case& k : cases) {
        for (int round = 0; round < 8; ++round) {
            // Every register at random; the second pass draws the non-inputs
            // again. It writes no SXYP (which shifts the screen FIFO) and no
            // IRGB (which sets IR1-IR3).
            for (u32 i = 0; i < 32; ++i) d(i, next());
            for (u32 i = 0; i < 32; ++i) c(i, next());
            const CpuContext start = ctx;
            u32 results[2][33];
            for (int pass = 0; pass < 2; ++pass) {
                ctx = start;
                if (pass == 1) {
                    for (u32 i = 0; i < 32; ++i)
                        if (!has(k.data_in, i) && i != SXYP && i != IRGB) d(i, next());
                    for (u32 i = 0; i < 31; ++i)
                        if (!has(k.ctrl_in, i)) c(i, next());
                }
                const CpuContext before = ctx;
                run(k.command);
                for (u32 i = 0; i < 32; ++i)
                    if (!has(k.data_out, i)) EXPECT_EQ(ctx.gte_data[i], before.gte_data[i]) << k.name << " data " << i;
                for (u32 i = 0; i < 31; ++i) EXPECT_EQ(ctx.gte_ctrl[i], before.gte_ctrl[i]) << k.name << " ctrl " << i;
                for (u32 i = 0; i < 32; ++i) results[pass][i] = has(k.data_out, i) ? ctx.gte_data[i] : 0;
                results[pass][32] = ctx.gte_ctrl[FLAG];
            }
            EXPECT_EQ(std::memcmp(results[0], results[1], sizeof results[0]), 0) << k.name << " round " << round;
        }
    }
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

int passive_hook(CpuContext*, u32) { return 0; }

// RTPT in the common state (neutral view, no shadow or cache) runs a path of
// its own; a hook that changes nothing sends the same command through the
// general one. Both leave every word alike, from random states weighted
// towards the saturations, the overflowing division and the largest
// translations, with each sf/lm choice and a field-of-view ratio; and from
// states that put MAC1..MAC3, the screen position and IR0 at and just past
// the ends of their ranges.
TEST_F(GteExec, RtptInTheCommonStateMatchesTheGeneralPath) {
    std::mt19937 rng(2611);
    auto pick = [&](std::initializer_list<u32> edges) {
        return rng() % 3 == 0 ? edges.begin()[rng() % edges.size()] : static_cast<u32>(rng());
    };
    auto small = [&] { return static_cast<u32>(static_cast<s32>(rng() % 0x2000) - 0x1000) & 0xFFFFu; };
    for (int i = 0; i < 4000; ++i) {
        for (u32 r = 0; r < 32; ++r) d(r, rng());
        for (u32 r = 0; r < 32; ++r) c(r, rng());
        if (i % 2) {  // a plausible scene: small matrix and vertices, depth ahead
            for (u32 r : {RT11_12, RT13_21, RT22_23, RT31_32, RT33}) c(r, small() | small() << 16);
            for (u32 r : {VXY0, VXY1, VXY2}) d(r, small() | small() << 16);
            for (u32 r : {VZ0, VZ1, VZ2}) d(r, small());
            c(TRZ, rng() % 0x4000);
            c(TRX, static_cast<u32>(static_cast<s32>(rng() % 0x800) - 0x400));
            c(TRY, static_cast<u32>(static_cast<s32>(rng() % 0x800) - 0x400));
            if (i % 4 == 1) {  // the first vertex's depth at an edge of IR3 or SZ3
                c(RT31_32, 0);
                c(RT33, 0x1000);
                d(VZ0, 0);
                c(TRZ, pick({0x7FFFu, 0x8000u, 0xFFFF8000u, 0xFFFF7FFFu, 0xFFFFu, 0x10000u, 0xFFFFFFFFu, 0u}));
            }
        }
        for (u32 r : {TRX, TRY, TRZ})
            if (rng() % 8 == 0) c(r, pick({0x3FFFFFFFu, 0xC0000000u, 0x40000000u, 0xBFFFFFFFu, 0x7FFFFFFFu}));
        const u32 bits = (i & 4 ? kSf : 0) | (i & 8 ? kLm : 0);
        if (i % 4 == 3) {  // one of MAC1..MAC3 of the last vertex at an edge of IRn's range, the others 0
            for (u32 r : {RT11_12, RT13_21, RT22_23, RT31_32, RT33, TRX, TRY, TRZ}) c(r, 0);
            static constexpr s32 kEdges[] = {0x7FFF, 0x8000,  -0x8000, -0x8001,  0,       -1,
                                             0xFFFF, 0x10000, 0x17FFF, 0x18000, -0x10001, -0x10000};
            const s32 target = kEdges[rng() % std::size(kEdges)];
            const u32 n = rng() % 3;  // MAC1 + n
            if (bits & kSf) {  // a zero matrix: MAC = TR
                c(TRX + n, static_cast<u32>(target));
            } else {  // the row (1, 1, 0): MAC = VX2 + VY2
                if (n == 0) c(RT11_12, 1 | 1 << 16);
                if (n == 1) c(RT13_21, 1 << 16), c(RT22_23, 1);
                if (n == 2) c(RT31_32, 1 | 1 << 16);
                const s32 vx = std::clamp(target, -0x8000, 0x7FFF), vy = std::clamp(target - vx, -0x8000, 0x7FFF);
                d(VXY2, (static_cast<u32>(vx) & 0xFFFFu) | static_cast<u32>(vy) << 16);
            }
        }
        if (i % 8 == 5) {  // IR1 = IR2 = 0: the screen position is OFX, OFY
            c(RT11_12, 0);
            c(RT13_21, 0);
            c(RT22_23, 0);
            c(TRX, 0);
            c(TRY, 0);
        }
        c(H, pick({0u, 1u, 0xFFFFu, 0x100u}));
        auto screen = [&] { return pick({0x3FFu << 16, 0x400u << 16, 0xFC00u << 16, 0xFBFFu << 16, 0x4000000u - 1}); };
        c(OFX, i % 8 == 5 ? screen() : pick({0x7FFFFFFFu, 0x80000000u, 160u << 16}));
        c(OFY, i % 8 == 5 ? screen() : rng());
        c(DQA, pick({0x7FFFu, 0x8000u, 0u}));
        // IR0 = DQB >> 12 when DQA = 0: at and past the ends of 0..0x1000.
        c(DQB, pick({0x7FFFFFFFu, 0x80000000u, 0x01000000u, 0x01000FFFu, 0x01001000u, 0xFFFFFFFFu}));
        gte_sync_derived(&ctx);
        gte_set_fov_ratio(i % 5 == 0 ? 3 : 1, i % 5 == 0 ? 2 : 1);
        const CpuContext start = ctx;
        run(cmd(0x30, bits));
        const CpuContext direct = ctx;
        ctx = start;
        gte_set_pre_command_hook(passive_hook);
        run(cmd(0x30, bits));
        gte_set_pre_command_hook(nullptr);
        for (u32 r = 0; r < 32; ++r) {
            ASSERT_EQ(direct.gte_data[r], ctx.gte_data[r]) << "case " << i << " data " << r;
            ASSERT_EQ(direct.gte_ctrl[r], ctx.gte_ctrl[r]) << "case " << i << " ctrl " << r;
        }
    }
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
