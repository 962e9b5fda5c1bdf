// The guest cycle scale: the ratio each scale gives, the gate and the RAM
// predicates that hold it at 1, the snapshot section, and a guest loop that
// runs four times as many iterations per frame at scale 4.
#include "hlerom_fixture.h"

#include "core/clock/clock.h"
#include "core/cpu/cycle_scale.h"
#include "core/memory/bus.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include "fixture_missing.h"

namespace {

// Scale, gate, block and predicates are global clock state, so they are reset on both sides of a
// test to keep a scale from leaking into the next one.
class CycleScale : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        clock_speed_reset();
    }
    void TearDown() override { clock_speed_reset(); }
};

TEST_F(CycleScale, ScaleGivesTheRatio) {
    // The ratio is 0x10000 / scale rounded down, a 16-bit fraction: 65536 / 3 gives 0x5555. Scales
    // are clamped to 1 through 64, so 0 acts as 1 and 1000 as 64.
    struct Case {
        u32 scale, active, ratio;
    } cases[] = {{1, 1, 0x10000}, {2, 2, 0x8000}, {3, 3, 0x5555}, {4, 4, 0x4000},
                 {64, 64, 0x400}, {0, 1, 0x10000}, {65, 64, 0x400}, {1000, 64, 0x400}};
    for (const Case& c : cases) {
        guest_clock.frac = 0x1234;
        clock_set_speed_factor(c.scale);
        EXPECT_EQ(clock_active_speed_factor(), c.active) << c.scale;
        EXPECT_EQ(clock_ratio, c.ratio) << c.scale;
        EXPECT_EQ(clock_speed_factor(), c.active) << c.scale;
    }
    // An unchanged scale keeps the fractional remainder; a change drops it.
    guest_clock.frac = 0x77;
    // The last case above left the scale at 64, which makes this the unchanged one.
    clock_set_speed_factor(64);
    EXPECT_EQ(guest_clock.frac, 0x77u);
    clock_set_speed_factor(2);
    EXPECT_EQ(guest_clock.frac, 0u);
}

TEST_F(CycleScale, ScaledChargesCarryTheFraction) {
    clock_set_speed_factor(3);  // 0x5555: a third, slightly short
    // Each charge adds 21845 / 65536 of a cycle, and 300 of them make 6553500 / 65536 = 99.998, of
    // which only whole cycles reach the clock. Without the carried remainder no single charge
    // would ever count.
    for (int i = 0; i < 300; ++i) clock_add_scaled(1);
    EXPECT_EQ(clock_now(), 99u) << "300 x 0x5555 / 0x10000";
    clock_set_speed_factor(4);
    const u64 before = clock_now();
    // At 0x4000 four charges make exactly one cycle, so 400 give 100.
    for (int i = 0; i < 400; ++i) clock_add_scaled(1);
    EXPECT_EQ(clock_now() - before, 100u);
}

TEST_F(CycleScale, GateHoldsTheScaleAtOne) {
    clock_set_speed_factor(4);
    clock_set_speed_gated(1);
    EXPECT_EQ(clock_active_speed_factor(), 1u);
    EXPECT_EQ(clock_set_speed_gate_open(1), 0);
    EXPECT_EQ(clock_active_speed_factor(), 4u);
    clock_set_speed_gate_open_raw(0);
    EXPECT_EQ(clock_active_speed_factor(), 1u);
    // The gate is still closed here; it stops mattering once gating is off.
    clock_set_speed_gated(0);
    EXPECT_EQ(clock_active_speed_factor(), 4u);
}

// A block holds the scale at 1 over an open gate and holding predicates;
// lifting it gives the configured scale back.
TEST_F(CycleScale, BlockHoldsTheScaleAtOneOverGateAndPredicates) {
    clock_set_speed_factor(4);
    clock_set_speed_gated(1);
    clock_set_speed_gate_open_raw(1);
    clock_set_watch_reader(clock_ram_watch_reader);
    mem_write32(0x80001000u, 7);
    ASSERT_EQ(clock_add_speed_watch(0x80001000u, 4, ~0u, 7), 1);
    // A new predicate holds the scale at 1 until it has been evaluated, so the check must come
    // before the assertion of 4.
    clock_check_speed_watches();
    ASSERT_EQ(clock_active_speed_factor(), 4u);

    EXPECT_EQ(clock_set_speed_blocked(1), 0);
    EXPECT_EQ(clock_active_speed_factor(), 1u);
    EXPECT_EQ(clock_ratio, 0x10000u);
    // The factor is stored while the block is on and takes effect when it lifts, without another
    // check: 0x10000 / 8 = 0x2000.
    clock_set_speed_factor(8);
    clock_check_speed_watches();
    EXPECT_EQ(clock_active_speed_factor(), 1u) << "a new scale waits for the block to lift";
    EXPECT_EQ(clock_set_speed_blocked(0), 0);
    EXPECT_EQ(clock_active_speed_factor(), 8u);
    EXPECT_EQ(clock_ratio, 0x2000u);
}

TEST_F(CycleScale, PredicatesAreCheckedAndEvaluatedPerVblank) {
    struct Refusal {
        const char* what;
        u32 address, size;
    } refusals[] = {
        {"unaligned word", 0x80000002u, 4}, {"unaligned halfword", 0x80000001u, 2},
        {"outside 8 MB of RAM", 0x00800000u, 4}, {"scratchpad", 0x1F800000u, 4}, {"size 3", 0x80000000u, 3},
        {"size 0", 0x80000000u, 0},
    };
    // A predicate needs a size of 1, 2 or 4, an address aligned to it and a place in main RAM;
    // 0x00800000 is the first byte past 8 MB.
    for (const Refusal& r : refusals) EXPECT_EQ(clock_add_speed_watch(r.address, r.size, ~0u, 0), 0) << r.what;

    clock_set_speed_factor(4);
    clock_set_watch_reader(clock_ram_watch_reader);
    mem_write32(0x80001000u, 0x00AB1234u);
    // 0xA0001000 is the uncached mirror of 0x80001000. The halfword there is 0x1234, and the
    // expected 0xFF1234 matches only once it is cut to 16 bits.
    ASSERT_EQ(clock_add_speed_watch(0xA0001000u, 2, 0xFFFFFFFFu, 0xFF1234u), 1) << "mask and value cut to the size";
    EXPECT_EQ(clock_active_speed_factor(), 1u) << "forced to 1 until evaluated";
    // The byte at offset 2 is 0xAB, and 0xAB & 0xF0 = 0xA0 matches.
    ASSERT_EQ(clock_add_speed_watch(0x80001002u, 1, 0xF0, 0xA0), 1);
    clock_check_speed_watches();
    EXPECT_EQ(clock_active_speed_factor(), 4u);
    mem_write8(0x80001002u, 0x5B);
    // 0x5B & 0xF0 is 0x50, so this predicate fails while the halfword one still holds: one failure
    // is enough to force the scale to 1.
    clock_check_speed_watches();
    EXPECT_EQ(clock_active_speed_factor(), 1u);

    // Two predicates are already in place, so the loop starts at 2 to fill the table exactly.
    for (u32 i = 2; i < CLOCK_SPEED_WATCHES; ++i) EXPECT_EQ(clock_add_speed_watch(0x80002000u + 4 * i, 4, 0, 0), 1);
    EXPECT_EQ(clock_add_speed_watch(0x80003000u, 4, 0, 0), 0) << "a ninth predicate";
    clock_clear_speed_watches();
    EXPECT_EQ(clock_active_speed_factor(), 4u);
}

TEST_F(CycleScale, SpeedSectionRoundTrip) {
    EXPECT_FALSE(clock_speed_section_wanted()) << "scale 1 writes no section";
    clock_set_speed_factor(4);
    clock_set_speed_gated(1);
    clock_set_speed_gate_open_raw(1);
    guest_clock.frac = 0x1234;
    ASSERT_TRUE(clock_speed_section_wanted());
    u8 section[CLOCK_SPEED_SECTION_SIZE];
    clock_save_speed_state(section);
    // The first four bytes are the remainder, little-endian, and byte 4 is the open gate. The
    // scale of 4 is not among the bytes, so after a load it comes from the current configuration.
    const u8 want[CLOCK_SPEED_SECTION_SIZE] = {0x34, 0x12, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(section, want, sizeof want), 0);

    clock_set_speed_gate_open_raw(0);
    guest_clock.frac = 0;
    EXPECT_FALSE(clock_load_speed_state(section, 11));
    EXPECT_EQ(clock_active_speed_factor(), 1u) << "a refused section changes nothing";
    ASSERT_TRUE(clock_load_speed_state(section, sizeof section));
    EXPECT_EQ(clock_active_speed_factor(), 4u);
    EXPECT_EQ(guest_clock.frac, 0x1234u);

    // Under ratio 1 the loaded remainder means nothing.
    section[4] = 0;
    ASSERT_TRUE(clock_load_speed_state(section, sizeof section));
    EXPECT_EQ(clock_active_speed_factor(), 1u);
    EXPECT_EQ(guest_clock.frac, 0u);
}

#ifdef KELVANE_HLEROM_IMAGE

using hlerom::HleRom;

// Measures the scale from the guest's side, by counting loop iterations in a real run instead of
// reading the ratio.
class CycleScaleRom : public HleRom {
protected:
    // Iterations of the ROM's counting loop over two frames.
    u32 iterations_over_two_frames(u32 scale) {
        clock_set_speed_factor(scale);
        // The interrupt mask and frame count are passed to the guest through memory, so they must
        // be written before the run.
        mem_write32(hlerom::MASK, 1u << IRQ_VBLANK);
        mem_write32(hlerom::TARGET, 2);
        run(hlerom::COUNT_LOOP);
        EXPECT_EQ(mem_read32(hlerom::VBLANKS), 2u);
        return mem_read32(hlerom::LOOPS);
    }
};

TEST_F(CycleScaleRom, ScaleFourRunsFourTimesTheInstructionsPerFrame) {
    const u32 at1 = iterations_over_two_frames(1);
    const u64 cycles1 = clock_now();
    // Powering on again gives the second run the same starting point; the first run's count and
    // clock are read before this because they do not survive it.
    power_on(0, 0);
    const u32 at4 = iterations_over_two_frames(4);
    // With more than 10000 iterations, one loop more or less in the second run moves the ratio by
    // under 0.0001, far inside the 0.02 tolerance, and the division cannot be by zero.
    ASSERT_GT(at1, 10000u);
    const double ratio = static_cast<double>(at4) / at1;
    EXPECT_NEAR(ratio, 4.0, 0.02) << at1 << " then " << at4;
    // Device time is unchanged: both runs end right after the second VBlank.
    EXPECT_NEAR(static_cast<double>(clock_now()), static_cast<double>(cycles1), 1000.0);
}

#else
FIXTURE_MISSING(CycleScaleRom, "the HLE test ROM (KELVANE_HLEROM_IMAGE)")
#endif

}  // namespace
