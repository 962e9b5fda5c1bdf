// VBlank pacing, the video standard and the SPU sample event.
#include "core/clock/clock.h"
#include "core/cpu/irq.h"
#include "core/cpu/vblank.h"
#include "core/test_machine.h"
#include "gpu/gpu.h"
#include "media/spu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// At the 677376 cycles of a PAL frame, a guest second holds exactly 50 frames with nothing left
// over.
constexpr u64 kGuestSecond = 33868800;

class VBlank : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        vblank_power_on();
    }
    // Environment variables belong to the process, so a value left set would reach later tests.
    void TearDown() override {
        clock_set_video_standard(0);
        unsetenv("PSX_SPU_SAMPLE_EVENTS");
    }
};

// The standard setter returns 1 only when the standard changes, so three calls count as two
// changes. The PAL line count is the whole part of 677376 / 2157: 314 lines take 677298 cycles and
// 78 remain.
TEST_F(VBlank, StandardSwitchesCountAndKeepTheAccumulator) {
    clock_set_vblank_progress(1000);
    EXPECT_EQ(clock_set_video_standard(1), 1);
    EXPECT_EQ(clock_set_video_standard(1), 0);
    EXPECT_EQ(clock_vblank_cycles(), 677376u);
    EXPECT_EQ(clock_hblank_cycles(), 2157u);
    EXPECT_EQ(clock_lines_per_frame(), 314u);
    EXPECT_EQ(clock_set_video_standard(0), 1);
    EXPECT_EQ(clock_video_standard_changes(), 2u);
    EXPECT_EQ(clock_vblank_progress(), 1000u);
}

struct StandardCase {
    const char* name;
    int pal;
    u64 frames;
};

class VBlankStandard : public VBlank, public ::testing::WithParamInterface<StandardCase> {};

TEST_P(VBlankStandard, FramesPerGuestSecond) {
    clock_set_video_standard(GetParam().pal);
    const u64 before = clock_vblank_raises();
    // Charge a guest second in uneven slices through the scheduler.
    for (u64 spent = 0; spent < kGuestSecond;) {
        // The slice is cut at the end so the sum is exact: 4276 slices of 7919 cycles, then one of
        // 7156.
        const u32 n = static_cast<u32>(std::min<u64>(7919, kGuestSecond - spent));
        clock_add_batched(n);
        spent += n;
    }
    clock_sync();
    EXPECT_EQ(clock_vblank_raises() - before, GetParam().frames);
    EXPECT_EQ(irq_stat() & 1u, 1u);
}

INSTANTIATE_TEST_SUITE_P(Rows, VBlankStandard,
                         ::testing::Values(StandardCase{"Ntsc", 0, 60}, StandardCase{"Pal", 1, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VBlank, AnAdvanceOverTwoFramesRaisesTwice) {
    // One call can cross several frame ends. Each raises, and the 5 cycles past the second stay as
    // progress into the third.
    clock_advance_vblank(2 * clock_vblank_cycles() + 5);
    EXPECT_EQ(clock_vblank_raises(), 2u);
    EXPECT_EQ(clock_vblank_progress(), 5u);
    EXPECT_EQ(clock_cycles_to_vblank(), clock_vblank_cycles() - 5);
}

int g_audio_calls = 0;

TEST_F(VBlank, SpuSampleEventsFollowTheInterruptEnable) {
    g_audio_calls = 0;
    clock_set_audio_callback([] { ++g_audio_calls; });
    spu_init();
    spu_write_register(0x1F801DAAu, 0);
    EXPECT_EQ(clock_cycles_to_spu_sample(), 0xFFFFFFFFu);
    // Bit 15 enables the SPU and bit 6 its interrupt; with both clear, the distance above reads
    // 0xFFFFFFFF, meaning no event.
    spu_write_register(0x1F801DAAu, 0x8040);
    // 1536 is two samples of 768 cycles, so the next one is a full sample away.
    clock_add_batched(1536);
    clock_commit_pending();
    EXPECT_EQ(clock_cycles_to_spu_sample(), 768u);
    const int before = g_audio_calls;
    clock_spu_sample_event();
    EXPECT_EQ(g_audio_calls, before + 1);
    clock_set_audio_callback(nullptr);
}

TEST_F(VBlank, SampleEventSwitchOffOnlyForExactlyZero) {
    clock_set_audio_callback([] {});
    spu_init();
    spu_write_register(0x1F801DAAu, 0x8040);
    setenv("PSX_SPU_SAMPLE_EVENTS", "00", 1);
    // The control value written before this reset still counts after it, so the variable alone
    // decides the two outcomes.
    reset_machine();
    EXPECT_NE(clock_cycles_to_spu_sample(), 0xFFFFFFFFu);
    setenv("PSX_SPU_SAMPLE_EVENTS", "0", 1);
    reset_machine();
    EXPECT_EQ(clock_cycles_to_spu_sample(), 0xFFFFFFFFu);
    clock_set_audio_callback(nullptr);
}

}  // namespace
