// VSync-poll acceleration: the routine's effects on the registers and the
// stack, its fall-backs, and the clock jump of a listed call site during a
// disc load.
#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/cpu/vsync_hle.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// FUNC is the routine's entry pc. The others are guest words it uses; the two _PTR words hold the
// addresses of hardware registers.
constexpr u32 FUNC = 0x80040000u, COUNTER = 0x80050000u, GPUSTAT_PTR = 0x80050004u, TIMER1_PTR = 0x80050008u,
              TIMER1_CACHE = 0x8005000Cu;
constexpr u32 SITE = 0x80012344u, EXTRA_SITE = 0x80012388u;
constexpr u32 SP = 0x801FFF00u;

int g_load_active = 1;
// 0xFFFFFFFF means that no CD-ROM event is pending.
u32 g_cdrom_event = 0xFFFFFFFFu;
// The lambdas read the globals at call time, so a test changes the load state or the event
// distance by plain assignment, without installing the sources again.
const VsyncHleSources kScripted = {[] { return g_load_active; }, [](u32) { return g_cdrom_event; }};

class VsyncHle : public ::testing::Test {
protected:
    // vsync_hle_reset() drops the installed routine and the site lists, so it has to come before
    // the setters. The guest words are then filled with values a test can recognise in the
    // registers.
    void SetUp() override {
        reset_machine();
        vblank_power_on();
        vsync_hle_reset();
        vsync_hle_set_sources(&kScripted);
        g_load_active = 1;
        g_cdrom_event = 0xFFFFFFFFu;
        vsync_hle_set_routine(FUNC, COUNTER, GPUSTAT_PTR, TIMER1_PTR, TIMER1_CACHE);
        mem_write32(COUNTER, 1234);
        mem_write32(GPUSTAT_PTR, 0x1F801814u);
        mem_write32(TIMER1_PTR, 0x1F801110u);
        mem_write32(TIMER1_CACHE, 0xBEEF);
        vsync_hle_add_horizon_site(SITE);
        vsync_hle_add_extra_horizon_site(EXTRA_SITE);
        call_from(SITE);
    }
    void TearDown() override { vsync_hle_reset(); }

    // Sets the registers as they stand on entry to the routine: a0 = -1 asks for the count without
    // waiting, and ra is the call site that the horizon lists are matched against. s0 and s1 get
    // marker values, so a test can see them saved and preserved.
    void call_from(u32 ra) {
        auto& g = cpu.ctx.gpr;
        g[4] = 0xFFFFFFFFu;
        g[16] = 0x16;
        g[17] = 0x17;
        g[29] = SP;
        g[31] = ra;
    }
    // The next interrupt `cycles` away: VBlank alone enabled.
    static void vblank_in(u32 cycles) {
        irq_set_mask(1u << IRQ_VBLANK);
        // Progress is set `cycles` short of a full frame. `cycles` must not exceed the frame
        // length, or the unsigned subtraction wraps.
        clock_set_vblank_progress(clock_vblank_cycles() - cycles);
    }
    std::string stats() {
        char buf[1024];
        vsync_hle_stats_json(buf, sizeof buf);
        return buf;
    }

    TestCpu cpu;
};

TEST_F(VsyncHle, HandledCallLeavesTheRoutinesResults) {
    irq_set_mask(0);  // no interrupt to wait for
    ASSERT_EQ(vsync_hle_try(&cpu.ctx, FUNC), 1);
    const auto& g = cpu.ctx.gpr;
    EXPECT_EQ(g[2], 1234u);
    // v0 returns the word at COUNTER, and v1 ends with the word at TIMER1_CACHE.
    EXPECT_EQ(g[3], 0xBEEFu);
    EXPECT_EQ(g[29], SP);
    EXPECT_EQ(g[31], SITE);
    EXPECT_EQ(g[16], 0x16u);
    EXPECT_EQ(g[17], 0x17u);
    EXPECT_EQ(cpu.ctx.pc, SITE);
    // The frame the routine stores.
    EXPECT_EQ(mem_read32(SP - 32 + 24), SITE);
    // sp itself ends unchanged, but the 32-byte frame below it must hold what the real routine
    // would have left: ra at SP - 8, s1 at SP - 12 and s0 at SP - 16.
    EXPECT_EQ(mem_read32(SP - 32 + 20), 0x17u);
    EXPECT_EQ(mem_read32(SP - 32 + 16), 0x16u);
    EXPECT_GT(clock_now(), 0u) << "the routine's time is charged";
    EXPECT_LT(clock_now(), 200u) << "and nothing more without an interrupt to wait for";
    EXPECT_NE(stats().find("\"calls\":1,\"handled\":1,"), std::string::npos) << stats();
}

TEST_F(VsyncHle, FallsBackToTheCompiledRoutine) {
    EXPECT_EQ(vsync_hle_try(&cpu.ctx, FUNC + 4), 0) << "another pc";
    cpu.ctx.gpr[4] = 0;
    EXPECT_EQ(vsync_hle_try(&cpu.ctx, FUNC), 0);
    // Puts a0 back to -1, so the next refusal can come only from the switch.
    call_from(SITE);
    vsync_hle_set_enabled(0);
    EXPECT_EQ(vsync_hle_try(&cpu.ctx, FUNC), 0);
    vsync_hle_set_enabled(1);
    // The word at TIMER1_PTR no longer points to the timer 1 register given in SetUp, which counts
    // as a layout mismatch.
    mem_write32(TIMER1_PTR, 0x1F801100u);
    EXPECT_EQ(vsync_hle_try(&cpu.ctx, FUNC), 0);
    EXPECT_EQ(cpu.ctx.gpr[2], 0u) << "nothing done";
    EXPECT_EQ(cpu.ctx.gpr[29], SP);
    EXPECT_EQ(clock_now(), 0u);
    // Four attempts give three calls, because a pc other than the routine's is not counted. The
    // nonzero a0 check and the disabled switch share fallback_mode; the changed pointer is
    // fallback_layout.
    EXPECT_NE(stats().find("\"calls\":3,\"handled\":0,\"fallback_mode\":2,\"fallback_diagnostic\":0,"
                           "\"fallback_layout\":1"),
              std::string::npos)
        << stats();

    vsync_hle_reset();
    EXPECT_EQ(vsync_hle_try(&cpu.ctx, 0), 0) << "no routine installed";
}

// One call and its outcome. irq_in and cdrom_event are distances in cycles, and jump is the
// expected horizon advance, with 0 for none. `extra` says whether the hit is also counted for the
// extra list.
struct HorizonCase {
    const char* name;
    u32 ra;
    int load, any, extra_switch;
    u32 irq_in, cdrom_event;
    u64 jump;
    bool extra;
};

class VsyncHleHorizon : public VsyncHle, public ::testing::WithParamInterface<HorizonCase> {};

TEST_P(VsyncHleHorizon, ListedSiteJumpsToTheNextInterruptDuringALoad) {
    const HorizonCase& c = GetParam();
    call_from(c.ra);
    g_load_active = c.load;
    g_cdrom_event = c.cdrom_event;
    vsync_hle_set_horizon_any(c.any);
    vsync_hle_set_extra_horizon(c.extra_switch);
    vblank_in(c.irq_in);
    ASSERT_EQ(vsync_hle_try(&cpu.ctx, FUNC), 1);
    u64 hits = 0, cycles = 0;
    vsync_hle_totals(&hits, &cycles);
    EXPECT_EQ(cycles, c.jump);
    EXPECT_EQ(hits, c.jump ? 1u : 0u);
    // The clock also carries the routine's own time, so it may pass the jump but not fall short of
    // it.
    if (c.jump) EXPECT_GE(clock_now(), c.jump);
    const bool extra_counted = stats().find("\"extra_horizon_hits\":1") != std::string::npos;
    EXPECT_EQ(extra_counted, c.extra);
}

// A distance must exceed 64 cycles to be jumped: 65 is taken, 64 is not. When the interrupt is too
// near, the CD-ROM event is tried under the same limit, so 64 and 5000 give a jump of 5000, while
// 64 and 64 give none. With any-site on, an unlisted address jumps too, but is not counted as
// extra.
INSTANTIATE_TEST_SUITE_P(
    Rows, VsyncHleHorizon,
    ::testing::Values(HorizonCase{"ListedSite", SITE, 1, 0, 1, 3000, 0xFFFFFFFFu, 3000, false},
                      HorizonCase{"ExtraSite", EXTRA_SITE, 1, 0, 1, 3000, 0xFFFFFFFFu, 3000, true},
                      HorizonCase{"ExtraSitesSwitchedOff", EXTRA_SITE, 1, 0, 0, 3000, 0xFFFFFFFFu, 0, false},
                      HorizonCase{"UnlistedSite", 0x80099990u, 1, 0, 1, 3000, 0xFFFFFFFFu, 0, false},
                      HorizonCase{"AnySite", 0x80099990u, 1, 1, 1, 3000, 0xFFFFFFFFu, 3000, false},
                      HorizonCase{"NoDiscLoad", SITE, 0, 0, 1, 3000, 0xFFFFFFFFu, 0, false},
                      HorizonCase{"InterruptTooNearCdromLater", SITE, 1, 0, 1, 64, 5000, 5000, false},
                      HorizonCase{"InterruptTooNearCdromToo", SITE, 1, 0, 1, 64, 64, 0, false},
                      HorizonCase{"InterruptTooNearNoCdromEvent", SITE, 1, 0, 1, 10, 0xFFFFFFFFu, 0, false},
                      HorizonCase{"NearestAllowed", SITE, 1, 0, 1, 65, 0xFFFFFFFFu, 65, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VsyncHle, HorizonBeyondTheBoundIsNotApplied) {
    irq_set_mask(0);  // the next interrupt: none, farther than 1,200,000 cycles
    ASSERT_EQ(vsync_hle_try(&cpu.ctx, FUNC), 1);
    // Starts at 1 so that the check for 0 proves the value was written. The cycles pointer may be
    // null.
    u64 hits = 1;
    vsync_hle_totals(&hits, nullptr);
    EXPECT_EQ(hits, 0u);
    EXPECT_EQ(cpu.ctx.gpr[2], 1234u) << "the routine is still emulated";
}

TEST_F(VsyncHle, SiteListsHoldFortyEightDistinctAddresses) {
    // Removes the site added by SetUp, so the count covers only the addresses added here.
    vsync_hle_reset();
    vsync_hle_add_horizon_site(0);
    // i % 50 offers 50 distinct addresses and then repeats the first ten; the list stops at 48.
    for (u32 i = 0; i < 60; ++i) vsync_hle_add_horizon_site(0x80010000u + 4 * (i % 50));
    EXPECT_NE(stats().find("\"horizon_sites\":48,"), std::string::npos) << stats();
}

}  // namespace
