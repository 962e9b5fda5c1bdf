// Exact cycle cases of the access timing and load delay, and of the
// multiply/divide, GTE and instruction-cache timing.
#include "config/env_switch.h"
#include "core/clock/clock.h"
#include "core/clock/icache.h"
#include "core/clock/insn_timing.h"
#include "core/memory/bus.h"
#include "core/memory/io.h"
#include "core/memory/timing.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

namespace {

constexpr u32 kT0 = 8;
constexpr u32 kT1 = 9;

class TimingTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"PSX_LOAD_DELAY", "PSX_MMIO_WAIT", "PSX_POLL_PROOF", "PSX_ICACHE"}) unsetenv(v);
        reset_machine();
    }
    void TearDown() override {
        for (const char* v : {"PSX_LOAD_DELAY", "PSX_MMIO_WAIT", "PSX_POLL_PROOF", "PSX_ICACHE"}) unsetenv(v);
        reset_machine();
    }
    // Cycles charged by one call.
    template <class F>
    u64 cost(F&& f) {
        const u64 before = clock_now();
        f();
        return clock_now() - before;
    }
    TestCpu cpu;
    CpuContext& ctx = cpu.ctx;
};

TEST_F(TimingTest, FirstRamLoadChargesTickPlusSeven) {
    mem_write32(0x80001000u, 0xFEEDu);
    u32 v = 0;
    EXPECT_EQ(cost([&] { v = mem_load32_timed(&ctx, 0x80001000u, kT0, 1u << 29); }), 8u);
    EXPECT_EQ(v, 0xFEEDu);
    EXPECT_EQ(ctx.load_pending_reg, kT0);
    EXPECT_EQ(ctx.load_pending_absorb, 5u);
    EXPECT_EQ(ctx.load_fudge, 32);
    EXPECT_EQ(ctx.load_absorb_index, 0);
}

TEST_F(TimingTest, ASecondLoadIntoTheSameRegisterSupersedesTheFirst) {
    mem_load32_timed(&ctx, 0x80001000u, kT0, 0);
    EXPECT_EQ(cost([&] { mem_load32_timed(&ctx, 0x80001004u, kT0, 0); }), 6u) << "tick + 5";
    EXPECT_EQ(ctx.load_fudge, 0) << "the superseded credit went to the discard slot 0";
    EXPECT_EQ(ctx.load_absorb[kT0], 0) << "not to t0";
    EXPECT_EQ(ctx.load_pending_reg, kT0);
}

TEST_F(TimingTest, ALoadIntoAnotherRegisterOpensThePreviousWindow) {
    mem_write32(0x80001004u, 0xBEEFu);
    mem_load32_timed(&ctx, 0x80001000u, kT0, 0);
    u32 v = 0;
    // The tick (no window is open yet) and RAM's 2 + 3, without the 2 that
    // follow a boundary with no load pending.
    EXPECT_EQ(cost([&] { v = mem_load32_timed(&ctx, 0x80001004u, kT1, 0); }), 6u);
    EXPECT_EQ(v, 0xBEEFu);
    // The commit gave t0 its credit of 5 and opened its window, and the
    // second load's own wait closed it again.
    EXPECT_EQ(ctx.load_absorb[kT0], 0);
    EXPECT_EQ(ctx.load_absorb_index, 0);
    EXPECT_EQ(ctx.load_pending_reg, kT1);
}

TEST_F(TimingTest, AnOpenWindowHidesTheTickAndAnOperandClosesIt) {
    ctx.load_absorb[kT0] = 3;
    ctx.load_absorb_index = kT0;
    EXPECT_EQ(cost([&] { mem_load32_timed(&ctx, 0x1F800000u, kT1, 1u << 4); }), 0u)
        << "tick absorbed, scratchpad free";
    EXPECT_EQ(ctx.load_pending_absorb, 0u);
    ctx.load_absorb[kT0] = 3;
    ctx.load_absorb_index = kT0;
    mem_load32_timed(&ctx, 0x1F800000u, kT1, 1u << kT0);
    EXPECT_EQ(ctx.load_absorb[kT0], 0) << "naming t0 ends its window";
}

struct WaitCase {
    const char* name;
    u32 address;
    u32 width;
    u32 wait;
};

// The issue cycle that reaches the deadline alone runs the events at that
// cycle; the access wait's 7 cycles (5 and the first load's 2) follow. The
// sampler, one sample a cycle, sees both runs.
std::vector<std::pair<u64, u32>>* g_runs = nullptr;

TEST_F(TimingTest, AnIssueCycleThatReachesTheDeadlineRunsTheEventsBeforeTheWait) {
    std::vector<std::pair<u64, u32>> runs;
    g_runs = &runs;
    GuestClock& c = guest_clock;
    clock_sync();
    ASSERT_EQ(c.call_depth, 0u);
    const u64 t = c.cycles;
    c.deadline = t + 1;
    c.periodic_interval = 1;
    c.periodic_due = t + 1;
    c.periodic_callback = [](u64 now, u32 periods) { g_runs->emplace_back(now, periods); };
    mem_load32_timed(&ctx, 0x80001000u, kT0, 0);
    c.periodic_callback = nullptr;
    c.periodic_interval = 0;
    EXPECT_EQ(runs, (std::vector<std::pair<u64, u32>>{{t + 1, 1}, {t + 8, 7}}));
}

TEST_F(TimingTest, RegionWaits) {
    const WaitCase cases[] = {
        {"ram", 0x00001000, 4, 3},
        {"ram_mirror_top", 0x007FFFFC, 1, 3},
        {"spu_word", 0x1F801C00, 4, 36},
        {"spu_halfword", 0x1F801DAA, 2, 16},
        {"spu_byte", 0x1F801E00, 1, 16},
        {"cdrom_byte", 0x1F801801, 1, 6},
        {"cdrom_word", 0x1F801800, 4, 24},
        {"memctl_last", 0x1F801020, 4, 1},
        {"memctl_past_set", 0x1F801024, 4, 0},
        {"dma", 0x1F8010F4, 4, 1},
        {"gpu", 0x1F801814, 4, 1},
        {"mdec", 0x1F801824, 4, 1},
        {"sio", 0x1F801044, 2, 1},
        {"irq", 0x1F801070, 4, 1},
        {"timers", 0x1F801128, 4, 1},
        {"ram_size_register", 0x1F801060, 4, 0},
        {"expansion2", 0x1F802000, 1, 0},
        {"io_top", 0x1F803000, 4, 0},
        {"rom", 0x1FC00000, 4, 0},
        {"ext_arena", 0x00800000, 4, 0},
        {"exp1", 0x1F000000, 4, 0},
    };
    for (const WaitCase& c : cases) EXPECT_EQ(mem_region_wait(c.address, c.width), c.wait) << c.name;
    setenv("PSX_MMIO_WAIT", "0", 1);
    env_cache_reset();
    mem_timing_reset_switches();
    EXPECT_EQ(mem_region_wait(0x1F801C00, 4), 0u);
    EXPECT_EQ(mem_region_wait(0x1F801070, 4), 0u);
    EXPECT_EQ(mem_region_wait(0x00001000, 4), 3u) << "RAM waits are not I/O waits";
}

TEST_F(TimingTest, DeviceLoadsCostBasePlusWait) {
    // Tick 1 + base 2 + wait + 2 after a boundary without a pending load.
    EXPECT_EQ(cost([&] { mem_load32_timed(&ctx, 0xBF801C00u, kT0, 0); }), 1u + 2 + 36 + 2);
    EXPECT_EQ(cost([&] { mem_load8_timed(&ctx, 0xBF801800u, kT1, 0); }), 1u + 2 + 6) << "a load was pending";
    EXPECT_EQ(cost([&] { mem_load16_timed(&ctx, 0xBFC00000u, kT1, 0); }), 1u + 2 + 0);
}

// The pad port's registers wait one cycle in every segment that maps them,
// and so do SIO1's next to them; kseg2's mirror of the window pays the wait
// of its physical address too, though it reads nothing. Without the I/O
// wait they wait none. Each case makes a first load (no load pending, so
// the boundary's 2 follow) and a second into another register.
TEST_F(TimingTest, PadPortLoadsCostBasePlusOne) {
    struct PortCase {
        u32 address;
        u32 width;
    };
    const PortCase cases[] = {
        {0xBF801044u, 4}, {0x1F801044u, 4}, {0x9F80104Au, 2}, {0xBF801040u, 1}, {0xBF80104Eu, 2},
        {0xDF801044u, 4}, {0xBF801054u, 4}, {0x1F80104Cu, 1}, {0xBF801058u, 2},
    };
    const auto load = [](CpuContext* c, u32 a, u32 width, u32 rt) {
        return width == 4 ? mem_load32_timed(c, a, rt, 0)
                          : width == 2 ? mem_load16_timed(c, a, rt, 0) : mem_load8_timed(c, a, rt, 0);
    };
    for (const bool mmio_wait : {true, false}) {
        setenv("PSX_MMIO_WAIT", mmio_wait ? "1" : "0", 1);
        env_cache_reset();
        mem_timing_reset_switches();
        const u32 wait = mmio_wait ? 1 : 0;
        for (const PortCase& pc : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << pc.address << ", " << std::dec << pc.width << " bytes"
                                            << (mmio_wait ? "" : ", no I/O wait"));
            TestCpu fresh;
            CpuContext& c = fresh.ctx;
            EXPECT_EQ(cost([&] { load(&c, pc.address, pc.width, kT0); }), 1u + 2 + wait + 2);
            EXPECT_EQ(c.load_pending_reg, kT0);
            EXPECT_EQ(c.load_pending_absorb, 2u + wait);
            EXPECT_EQ(cost([&] { load(&c, pc.address, pc.width, kT1); }), 1u + 2 + wait);
            EXPECT_EQ(c.load_pending_reg, kT1);
            EXPECT_EQ(c.load_absorb[kT0], 0) << "the second load's wait closed t0's window";
            EXPECT_EQ(c.load_fudge, kT0);
        }
    }
}

// What a timed load leaves: its value, the load-delay state, the clock's
// cells, the bus's I/O count and the event runs the sampler saw (each with
// the pending load the run found).
struct LoadEnd {
    u32 value = 0;
    u8 absorb[33] = {};
    u8 absorb_index = 0, fudge = 0, pending_reg = 0;
    u32 pending_absorb = 0;
    u64 cycles = 0, deadline = 0, processed_to = 0, io = 0;
    u32 pending = 0;
    std::vector<std::pair<u64, u32>> runs;
    bool operator==(const LoadEnd& o) const {
        return value == o.value && std::memcmp(absorb, o.absorb, sizeof absorb) == 0 &&
               absorb_index == o.absorb_index && fudge == o.fudge && pending_reg == o.pending_reg &&
               pending_absorb == o.pending_absorb && cycles == o.cycles && deadline == o.deadline &&
               processed_to == o.processed_to && io == o.io && pending == o.pending && runs == o.runs;
    }
};

const CpuContext* g_sampled_ctx = nullptr;

// The timed loads of the pad port's registers, at every width, take their
// own path; each must end as the general form does, load_timing's steps
// (mem_load32_timing_only: the region's wait is the port's 1 at every width)
// and then the bus's read, from the same start: a window open at the load's
// index or not, no load, one into the same register or into another
// pending, the operand's windows closed, inside a compiled activation or
// not, cycles waiting in the batch or none, and the deadline far, reached by
// the load's charge (the sampler then sees the run, with the pending load it
// finds) or unset.
TEST_F(TimingTest, PadPortLoadsEndAsTheTimingStepsAndTheBusRead) {
    struct Start {
        const char* name;
        u8 window;        // the window open at the load's index, t1's
        u32 pending_reg;  // the pending load's register
        u32 depth;        // guest_clock.call_depth
        u32 batch;        // cycles waiting in the batch
        int deadline;     // 0 unset, 1 far, 2 reached by the load's charge
    };
    const Start starts[] = {
        {"plain", 0, CPU_NO_REG, 1, 0, 1},        {"a load pending", 0, kT1, 1, 0, 1},
        {"the same register", 0, kT0, 1, 0, 1}, {"a window open", 2, kT1, 1, 0, 1},
        {"batch waiting", 0, kT1, 1, 9, 1},      {"deadline reached", 0, kT1, 1, 0, 2},
        {"reached, batch", 0, CPU_NO_REG, 1, 4, 2}, {"outside", 0, kT1, 0, 0, 1},
        {"outside, reached", 0, kT1, 0, 0, 2},   {"no deadline", 0, kT1, 0, 0, 0},
    };
    const u32 widths[] = {4, 2, 1};
    for (const Start& st : starts)
        for (const u32 width : widths)
            for (const u32 address : {0xBF801044u, 0x1F80104Au}) {
                SCOPED_TRACE(testing::Message() << st.name << ", " << width << " bytes at " << std::hex << address);
                const auto run = [&](bool port_path) {
                    reset_machine();
                    // The switches read, as the first timed loads read them.
                    EXPECT_EQ(mem_load_delay_enabled(), 1);
                    EXPECT_EQ(mem_region_wait(address & 0x1FFFFFFFu, width), 1u);
                    TestCpu fresh;
                    CpuContext& c = fresh.ctx;
                    GuestClock& g = guest_clock;
                    // A mode that reads apart from the control beside it: a
                    // byte of the control's halfword reads the mode's word.
                    mem_write16(0x1F801048u, 0x000Du);
                    clock_sync();
                    c.load_pending_reg = static_cast<u8>(st.pending_reg);
                    c.load_pending_absorb = st.pending_reg == CPU_NO_REG ? 0 : 3;
                    c.load_absorb[kT1] = st.window;
                    c.load_absorb_index = st.window ? kT1 : 0;
                    c.load_absorb[4] = 5;
                    c.load_fudge = 0;
                    g.call_depth = st.depth;
                    g.pending = st.batch;
                    const u64 t = g.cycles;
                    g.deadline = st.deadline == 0 ? 0 : st.deadline == 1 ? t + 0x1000 : t + st.batch + 4;
                    LoadEnd end;
                    static std::vector<std::pair<u64, u32>>* runs;
                    runs = &end.runs;
                    g_sampled_ctx = &c;
                    g.periodic_interval = 1;
                    g.periodic_due = t + 1;
                    g.periodic_callback = [](u64 now, u32) {
                        runs->emplace_back(now, g_sampled_ctx->load_pending_reg);
                    };
                    const u32 mask = 1u << 4;
                    if (port_path) {
                        end.value = width == 4 ? mem_load32_timed(&c, address, kT0, mask)
                                    : width == 2 ? mem_load16_timed(&c, address, kT0, mask)
                                                 : mem_load8_timed(&c, address, kT0, mask);
                    } else {
                        mem_load32_timing_only(&c, address, kT0, mask);
                        end.value = width == 4   ? mem_read32(address)
                                    : width == 2 ? mem_read16(address)
                                                 : mem_read8(address);
                    }
                    g.periodic_callback = nullptr;
                    g.periodic_interval = 0;
                    g.call_depth = 0;
                    std::memcpy(end.absorb, c.load_absorb, sizeof end.absorb);
                    end.absorb_index = c.load_absorb_index;
                    end.fudge = c.load_fudge;
                    end.pending_reg = c.load_pending_reg;
                    end.pending_absorb = c.load_pending_absorb;
                    end.cycles = g.cycles;
                    end.pending = g.pending;
                    end.deadline = g.deadline;
                    end.processed_to = g.processed_to;
                    end.io = mem_io_access_count();
                    return end;
                };
                const LoadEnd general = run(false);
                const LoadEnd port = run(true);
                EXPECT_TRUE(port == general) << "cycles " << port.cycles << "/" << general.cycles << ", deadline "
                                             << port.deadline << "/" << general.deadline << ", runs "
                                             << port.runs.size() << "/" << general.runs.size();
                if (st.deadline == 2) EXPECT_FALSE(general.runs.empty()) << "the charge reached the deadline";
            }
}

TEST_F(TimingTest, LoadDelayOffChargesNothingAndKeepsTheState) {
    setenv("PSX_LOAD_DELAY", "0", 1);
    env_cache_reset();
    mem_timing_reset_switches();
    mem_write32(0x80001000u, 42);
    const CpuContext before = ctx;
    u32 v = 0;
    EXPECT_EQ(cost([&] { v = mem_load32_timed(&ctx, 0x80001000u, kT0, 0); }), 0u);
    EXPECT_EQ(v, 42u);
    // The pad port's registers, whose loads take their own path with the
    // load delay and the I/O wait on (the wait's switch read here), charge
    // nothing either.
    ASSERT_EQ(mem_region_wait(0x1F801044u, 4), 1u);
    EXPECT_EQ(cost([&] { mem_load32_timed(&ctx, 0xBF801044u, kT0, 0); }), 0u);
    EXPECT_EQ(cost([&] { mem_load16_timed(&ctx, 0xBF80104Au, kT0, 0); }), 0u);
    EXPECT_EQ(cost([&] { mem_load8_timed(&ctx, 0xBF801040u, kT0, 0); }), 0u);
    EXPECT_EQ(mem_load_delay_enabled(), 0);
    EXPECT_EQ(std::memcmp(before.load_absorb, ctx.load_absorb, 33), 0);
    EXPECT_EQ(ctx.load_pending_reg, before.load_pending_reg);
    EXPECT_EQ(ctx.load_pending_absorb, before.load_pending_absorb);
}

TEST_F(TimingTest, LoadDelaySwitchKeepsOnForOtherValues) {
    setenv("PSX_LOAD_DELAY", "", 1);
    env_cache_reset();
    mem_timing_reset_switches();
    EXPECT_EQ(mem_load_delay_enabled(), 1);
}

TEST_F(TimingTest, PollProofSlowsRamLoadsOnly) {
    setenv("PSX_POLL_PROOF", "100", 1);
    env_cache_reset();
    mem_timing_reset_switches();
    EXPECT_EQ(cost([&] { mem_load32_timed(&ctx, 0x80001000u, kT0, 0); }), 108u);
    EXPECT_EQ(cost([&] { mem_load32_timed(&ctx, 0xBFC00000u, kT1, 0); }), 3u);
}

TEST_F(TimingTest, ByteAndCop2LoadsReadRamDirectly) {
    mem_write32(0x80000100u, 0x44332211u);
    EXPECT_EQ(mem_load8_timed(&ctx, 0xA0200102u, kT0, 0), 0x33u) << "masked into the 2 MiB mirror";
    const u64 before = clock_now();
    EXPECT_EQ(mem_load32_cop2(&ctx, 0x80000100u), 0x44332211u);
    EXPECT_EQ(clock_now() - before, 1u + 3 + 2) << "base 1, RAM wait, the last commit's +2; no tick";
    EXPECT_EQ(ctx.load_pending_reg, CPU_NO_REG);
    EXPECT_EQ(mem_load32_cop2(&ctx, 0x1F800000u), 0u);
}

// --- multiply/divide and GTE ---------------------------------------------

TEST_F(TimingTest, MultiplyLatencyFollowsTheOperandMagnitude) {
    struct Case {
        u32 rs;
        u32 mult;
        u32 multu;
    };
    const Case cases[] = {
        {0xFFFFFFFFu, 7, 14}, {0, 7, 7},          {0x7FF, 7, 7},       {0x800, 10, 10},
        {0xFFFFF, 10, 10},    {0x100000, 14, 14}, {0xFFFFF800u, 7, 14}, {0x80000000u, 14, 14},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cpu_mult_latency(c.rs), c.mult) << std::hex << c.rs;
        EXPECT_EQ(cpu_multu_latency(c.rs), c.multu) << std::hex << c.rs;
    }
}

TEST_F(TimingTest, MuldivWaitStallsOnlyWhenTheResultIsLate) {
    clock_add_batched(100);
    cpu_muldiv_begin(&ctx, CPU_DIV_LATENCY);
    EXPECT_EQ(ctx.muldiv_ready_cycle, 137u);
    clock_add_batched(36);
    EXPECT_EQ(cost([&] { cpu_muldiv_wait(&ctx); }), 0u) << "one cycle early costs nothing";
    EXPECT_EQ(ctx.muldiv_ready_cycle, 136u);

    cpu_muldiv_begin(&ctx, 10);
    ctx.load_absorb[kT0] = 4;
    ctx.load_absorb_index = kT0;
    clock_add_batched(3);
    EXPECT_EQ(cost([&] { cpu_muldiv_wait(&ctx); }), 7u);
    EXPECT_EQ(ctx.load_absorb[kT0], 0) << "the stall uses the open window's credit up";
    EXPECT_EQ(cost([&] { cpu_muldiv_wait(&ctx); }), 0u);
}

TEST_F(TimingTest, GteCommandsAndMoves) {
    EXPECT_EQ(gte_op_latency(0x0180001), 14u);  // RTPS
    EXPECT_EQ(gte_op_latency(0x0280030), 22u);  // RTPT
    EXPECT_EQ(gte_op_latency(0x02), 0u);
    gte_wait_and_start(&ctx, gte_op_latency(0x02));
    EXPECT_EQ(ctx.gte_ready_cycle, clock_now()) << "an unlisted command completes at once";

    gte_wait_and_start(&ctx, 22);
    clock_add_batched(2);
    EXPECT_EQ(cost([&] { cpu_gte_move_wait(&ctx, kT1); }), 20u);
    EXPECT_EQ(ctx.load_pending_absorb, 20u);
    EXPECT_EQ(ctx.load_pending_reg, kT1);
    EXPECT_EQ(cost([&] { cpu_gte_move_wait(&ctx, kT0); }), 0u);
    EXPECT_EQ(ctx.load_pending_absorb, 0u);

    gte_wait_and_start(&ctx, 14);
    EXPECT_EQ(cost([&] { gte_wait_and_start(&ctx, 5); }), 14u) << "a command waits for the previous one";
    EXPECT_EQ(cost([&] { cpu_gte_wait(&ctx); }), 5u);
}

TEST_F(TimingTest, LatenciesFollowTheCycleScale) {
    clock_ratio = 0x8000;  // scale 2
    clock_direct_refresh();
    cpu_muldiv_begin(&ctx, 37);
    EXPECT_EQ(ctx.muldiv_ready_cycle, 18u);
    EXPECT_EQ(guest_clock.frac, 0x8000u);
}

// --- instruction cache ----------------------------------------------------

TEST_F(TimingTest, InstructionCacheFetchCosts) {
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x80010000u); }), 7u) << "every word misses after start";
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x8001000Cu); }), 0u) << "the refill filled the whole line";
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x80010028u); }), 5u) << "word 2 fills words 2 and 3";
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x8001002Cu); }), 0u);
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x80010020u); }), 7u) << "words before the fetch stay invalid";
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x00010020u); }), 7u) << "tags hold the full address";
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0xBFC00000u); }), 4u) << "KSEG1 is uncached";
}

// The raw tags a refill leaves (the snapshot's section holds them): the
// words from the one fetched hold their address, the ones before it the line
// address with 4w + 2.
TEST_F(TimingTest, ARefillLeavesTheLinesTags) {
    struct Case {
        u32 pc;
        u32 tags[4];
    };
    const Case cases[] = {
        {0x80010040u, {0x80010040u, 0x80010044u, 0x80010048u, 0x8001004Cu}},
        {0x80010054u, {0x80010052u, 0x80010054u, 0x80010058u, 0x8001005Cu}},
        {0x00010068u, {0x00010062u, 0x00010066u, 0x00010068u, 0x0001006Cu}},
        {0x80010FFCu, {0x80010FF2u, 0x80010FF6u, 0x80010FFAu, 0x80010FFCu}},
    };
    for (const Case& c : cases) {
        cpu_fetch(&ctx, c.pc);
        const u32* line = cpu_icache_tags() + ((c.pc & 0xFF0u) >> 2);
        for (u32 w = 0; w < 4; ++w) EXPECT_EQ(line[w], c.tags[w]) << std::hex << c.pc << " word " << w;
    }
}

// Inside a compiled activation the ticks wait in the batch: a miss commits
// them with the refill, a hit leaves them waiting.
TEST_F(TimingTest, ARefillCommitsTheWaitingBatch) {
    guest_clock.call_depth = 1;
    cpu_add_cycles(3);
    ASSERT_EQ(guest_clock.pending, 3u);
    const u64 before = guest_clock.cycles;
    cpu_fetch(&ctx, 0x80010024u);
    EXPECT_EQ(guest_clock.pending, 0u);
    EXPECT_EQ(guest_clock.cycles, before + 3 + 6);
    cpu_add_cycles(2);
    cpu_fetch(&ctx, 0x80010028u);
    EXPECT_EQ(guest_clock.pending, 2u);
    EXPECT_EQ(guest_clock.cycles, before + 9);
    guest_clock.call_depth = 0;
}

TEST_F(TimingTest, AFetchRefillClosesTheLoadWindow) {
    ctx.load_absorb[kT0] = 4;
    ctx.load_absorb_index = kT0;
    cpu_fetch(&ctx, 0x80010000u);
    EXPECT_EQ(ctx.load_absorb[kT0], 0);
    EXPECT_EQ(ctx.load_absorb_index, 0);
}

TEST_F(TimingTest, UncachedFetchScalesWithAFractionalCarry) {
    clock_ratio = 0x2000;  // scale 8
    clock_direct_refresh();
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0xBFC00000u); }), 0u);
    EXPECT_EQ(guest_clock.frac, 0x8000u);
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0xBFC00004u); }), 1u);
    EXPECT_EQ(guest_clock.frac, 0u);
    clock_ratio = 0x8000;  // scale 2: a refill's 7 and 6 cycles
    clock_direct_refresh();
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x80010000u); }), 3u);
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0x80010014u); }), 3u);
    EXPECT_EQ(guest_clock.frac, 0x8000u);
}

TEST_F(TimingTest, InstructionCacheSwitchOff) {
    setenv("PSX_ICACHE", "0", 1);
    env_cache_reset();
    cpu_icache_init();
    EXPECT_EQ(cpu_icache_enabled(), 0);
    EXPECT_EQ(cost([&] { cpu_fetch(&ctx, 0xBFC00000u); }), 0u);
}

TEST_F(TimingTest, InstructionCacheShadowAndSection) {
    cpu_fetch(&ctx, 0x80010000u);
    ASSERT_EQ(cpu_icache_save(), 1);
    EXPECT_EQ(cpu_icache_save(), 0);
    cpu_fetch(&ctx, 0x80020010u);  // replaces line 1 after the save
    ASSERT_EQ(cpu_icache_swap(), 1);
    EXPECT_NE(cpu_icache_tags()[4], 0x80020010u) << "the saved table is live during the shadow run";
    cpu_icache_restore();
    EXPECT_EQ(cpu_icache_tags()[4], 0x80020010u);

    std::vector<u8> section(CPU_ICACHE_SECTION_SIZE);
    cpu_icache_state_save(section.data());
    cpu_icache_init();
    EXPECT_FALSE(cpu_icache_state_load(section.data(), CPU_ICACHE_SECTION_SIZE - 4));
    EXPECT_EQ(cpu_icache_tags()[0], 1u);
    ASSERT_TRUE(cpu_icache_state_load(section.data(), CPU_ICACHE_SECTION_SIZE));
    EXPECT_EQ(cpu_icache_tags()[0], 0x80010000u);
    EXPECT_EQ(cpu_icache_tags()[4], 0x80020010u);
}

}  // namespace
