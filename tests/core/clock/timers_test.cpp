// Root counters: every mode bit, targets, wrap, pulse, toggle and one-shot.
#include "core/clock/timers.h"
#include "core/cpu/irq.h"
#include "core/test_machine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

constexpr u32 T0 = 0x1F801100u, T1 = 0x1F801110u, T2 = 0x1F801120u;
constexpr u32 COUNT = 0, MODE = 4, TARGET = 8;

class Timers : public ::testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        timer_reset();
        for (u32 i = 0; i < TIMER_COUNT; ++i) count_before[i] = timer_peek(i).irq_count;
    }
    static void set(u32 base, u32 mode, u32 target, u32 counter = 0) {
        timer_write(base + MODE, mode);
        timer_write(base + TARGET, target);
        timer_write(base + COUNT, counter);
    }
    static bool line(u32 i) { return irq_stat() & (1u << (4 + i)); }
    // Interrupts timer i raised since the test began: the count behind
    // timer_peek runs from start-up and no reset clears it, so earlier tests'
    // interrupts are in it.
    u64 interrupts_of(u32 i) const { return timer_peek(i).irq_count - count_before[i]; }

    u64 count_before[TIMER_COUNT] = {};
};

TEST_F(Timers, ResetAtTargetRaisesAtTargetAndRestarts) {
    set(T2, 0x58, 100);  // reset at target, irq at target, repeat
    timer_advance(99);
    EXPECT_FALSE(line(2));
    EXPECT_EQ(timer_cycles_to_event(0xFFFFFFFFu), 1u);
    timer_advance(1);
    EXPECT_TRUE(line(2));
    EXPECT_EQ(timer_read(T2 + COUNT), 0u);
    irq_set_stat(0);
    timer_advance(100);
    EXPECT_TRUE(line(2));
    EXPECT_EQ(interrupts_of(2), 2u);
}

TEST_F(Timers, FreeRunningWrapsAndFlagsReadOnce) {
    set(T0, 0x60, 0, 0xFFF0);  // irq at 0xFFFF, repeat
    timer_advance(0x10);
    EXPECT_TRUE(line(0));
    EXPECT_EQ(timer_read(T0 + COUNT), 0u);
    const u32 first = timer_read(T0 + MODE);
    EXPECT_TRUE(first & (1u << 12));
    EXPECT_TRUE(first & (1u << 11));  // target 0 was passed on the way
    EXPECT_FALSE(timer_read(T0 + MODE) & (3u << 11));
}

TEST_F(Timers, TargetZeroWithResetComesBackAfterAFullWrap) {
    set(T2, 0x58, 0);
    EXPECT_EQ(timer_cycles_to_event(0xFFFFFFFFu), 65536u);
    timer_advance(65535);
    EXPECT_FALSE(line(2));
    timer_advance(1);
    EXPECT_TRUE(line(2));
}

TEST_F(Timers, CounterAtTargetFiresBothEventsOnTheWrapStep) {
    set(T1, 0x70, 0, 0);  // target and wrap interrupts, repeat; counter == target
    EXPECT_EQ(timer_cycles_to_event(0xFFFFFFFFu), 65536u);
    timer_advance(65536);
    EXPECT_EQ(interrupts_of(1), 2u);
}

TEST_F(Timers, PulseAndToggleModes) {
    set(T2, 0x58, 10);  // pulse
    timer_advance(10);
    EXPECT_TRUE(timer_read(T2 + MODE) & 0x400);  // the request went back high
    set(T0, 0xD8, 10);  // toggle, repeat, reset at target
    int raised = 0;
    for (int i = 0; i < 4; ++i) {
        irq_set_stat(0);
        timer_advance(10);
        raised += line(0) ? 1 : 0;
        EXPECT_EQ((timer_read(T0 + MODE) >> 10) & 1, i % 2 == 0 ? 0u : 1u) << i;
    }
    EXPECT_EQ(raised, 2);
}

TEST_F(Timers, OneShotClearsItsInterruptBits) {
    set(T1, 0x18, 5);  // reset at target, irq at target, no repeat
    timer_advance(5);
    EXPECT_TRUE(line(1));
    EXPECT_EQ(timer_read(T1 + MODE) & 0x70, 0u);
    EXPECT_EQ(timer_cycles_to_event(0xFFFFFFFFu), 0xFFFFFFFFu);
    irq_set_stat(0);
    timer_advance(5);
    EXPECT_FALSE(line(1));
}

TEST_F(Timers, ClockSourcesAndDividerRemainders) {
    set(T0, 0x100, 0);  // system clock / 5
    timer_advance(12);
    EXPECT_EQ(timer_read(T0 + COUNT), 2u);
    timer_advance(3);
    EXPECT_EQ(timer_read(T0 + COUNT), 3u);
    set(T2, 0x200, 0);  // / 8
    timer_advance(17);
    EXPECT_EQ(timer_read(T2 + COUNT), 2u);
    set(T1, 0x100, 0);  // one tick per NTSC line
    timer_advance(2146 * 3 + 5);
    EXPECT_EQ(timer_read(T1 + COUNT), 3u);
    // Mode write resets the counter and the remainder, and sets bit 10.
    timer_write(T0 + MODE, 0x150);
    EXPECT_EQ(timer_read(T0 + COUNT), 0u);
    EXPECT_EQ(timer_read(T0 + MODE) & 0x7FF, 0x550u);
    timer_write(T0 + TARGET, 3);
    EXPECT_EQ(timer_cycles_to_event(1u << 4), 15u);
    EXPECT_EQ(timer_cycles_to_event(1u << 5), 0xFFFFFFFFu);  // line masked out
}

TEST_F(Timers, UnusedOffsetsReadZeroAndSnapshotRoundTrips) {
    set(T1, 0x58, 0x1234, 0x20);
    EXPECT_EQ(timer_read(T1 + 2), 0u);
    EXPECT_EQ(timer_read(T1 + 12), 0u);
    EXPECT_EQ(timer_read(0x1F801130u), 0u);
    u8 image[TIMER_STATE_SIZE];
    timer_save_state(image);
    timer_reset();
    EXPECT_FALSE(timer_load_state(image, TIMER_STATE_SIZE - 1));
    EXPECT_EQ(timer_read(T1 + TARGET), 0u);
    EXPECT_TRUE(timer_load_state(image, TIMER_STATE_SIZE));
    EXPECT_EQ(timer_read(T1 + TARGET), 0x1234u);
    EXPECT_EQ(timer_read(T1 + COUNT), 0x20u);
}

// The cycle on which each configuration's interrupt line rises, however the
// cycles arrive: one at a time, in odd-sized slices, or in one advance
// followed by reads (quiet stretches are counted lazily and caught up by
// every observer).
TEST_F(Timers, EventsLandOnTheSameCycleWhateverTheSlices) {
    struct Case {
        const char* name;
        u32 base, mode, target, counter;
        u32 line;
        u32 at;
    };
    const Case cases[] = {
        {"system clock to target", T2, 0x58, 100, 0, 2, 100},
        {"divide by eight to target", T2, 0x258, 10, 0, 2, 80},
        {"dot clock by five to target", T0, 0x158, 10, 0, 0, 50},
        {"HBlank source to target", T1, 0x158, 2, 0, 1, 2 * 2146},
        {"wrap from a preset counter", T2, 0x60, 0, 0xFFF0, 2, 16},
        {"target below the counter waits for the wrap", T2, 0x58, 4, 0xFFFE, 2, 6},
    };
    for (const Case& k : cases) {
        for (const u32 slice : {1u, 7u, 33u}) {
            timer_reset();
            irq_set_stat(0);
            set(k.base, k.mode, k.target, k.counter);
            u32 now = 0;
            u32 rose = 0;
            while (now < k.at + 2 * slice && rose == 0) {
                timer_advance(slice);
                now += slice;
                if (line(k.line)) rose = now;
            }
            EXPECT_EQ(rose, (k.at + slice - 1) / slice * slice) << k.name << ", slices of " << slice;
        }
        // Two long advances short of the event (the second one only counted
        // lazily), then the counter as a read sees it, then the event.
        timer_reset();
        irq_set_stat(0);
        set(k.base, k.mode, k.target, k.counter);
        timer_advance(k.at / 2);
        timer_advance(k.at - 1 - k.at / 2);
        EXPECT_FALSE(line(k.line)) << k.name;
        EXPECT_EQ(timer_cycles_to_event(0xFFFFFFFFu), 1u) << k.name;
        const u16 peeked = timer_peek((k.base - T0) >> 4).counter;  // before any catch-up
        EXPECT_EQ(timer_read(k.base + COUNT), peeked) << k.name;
        timer_advance(1);
        EXPECT_TRUE(line(k.line)) << k.name;
    }
}

// A counter with no interrupt to raise may run many turns in one advance (a
// long stretch the scheduler passes at once); the counter and the reached
// flags are what the turns' arithmetic gives, and what short advances give.
// One with an interrupt to raise raises it at every turn either way.
TEST_F(Timers, CountersRunManyTurnsInOneAdvance) {
    struct Case {
        const char* name;
        u32 mode, target, counter;
        u32 want_counter;  // after kCycles
        bool want_target, want_wrap;
        u64 want_interrupts;
    };
    constexpr u32 kCycles = 5 * 65536 + 1234;
    const Case cases[] = {
        // Free running: (counter + cycles) mod 2^16, the target passed on the way.
        {"free running", 0x00, 0x300, 0x10, (0x10 + kCycles) & 0xFFFF, true, true, 0},
        {"free running, target 0", 0x00, 0, 0, kCycles & 0xFFFF, true, true, 0},
        // Reset at 1000 from 10: 990 ticks to the first reset, then turns of 1000.
        {"reset at target", 0x08, 1000, 10, (kCycles - 990) % 1000, true, false, 0},
        // From above the target: 0x10000 - 0xFF00 ticks to the wrap first.
        {"reset at target, counter above it", 0x08, 1000, 0xFF00, (kCycles - 0x100) % 1000, true, true, 0},
        // Target 0 with reset: a turn is the full 2^16, hitting both at once.
        {"reset at target 0", 0x08, 0, 5, (5 + kCycles) & 0xFFFF, true, true, 0},
        // Repeated interrupts: five wraps from 0; the target reached at tick
        // 990 and every 1000 after it.
        {"interrupt at the wrap, repeat", 0x60, 0, 0, kCycles & 0xFFFF, true, true, 5},
        {"interrupt at the target, reset, repeat", 0x58, 1000, 10, (kCycles - 990) % 1000, true, false,
         (kCycles - 990) / 1000 + 1},
    };
    for (const Case& k : cases) {
        for (const u32 slice : {kCycles, 1000u}) {
            timer_reset();
            set(T2, k.mode, k.target, k.counter);
            const u64 before = timer_peek(2).irq_count;
            for (u32 done = 0; done < kCycles; done += std::min(slice, kCycles - done))
                timer_advance(std::min(slice, kCycles - done));
            EXPECT_EQ(timer_read(T2 + COUNT), k.want_counter) << k.name << ", slices of " << slice;
            const u32 m = timer_read(T2 + MODE);
            EXPECT_EQ((m >> 11) & 1, k.want_target ? 1u : 0u) << k.name << ", slices of " << slice;
            EXPECT_EQ((m >> 12) & 1, k.want_wrap ? 1u : 0u) << k.name << ", slices of " << slice;
            EXPECT_EQ(timer_peek(2).irq_count - before, k.want_interrupts) << k.name << ", slices of " << slice;
        }
    }
}

// Long advances against a counter stepped one tick at a time by the rules
// themselves: each tick adds one, 2^16 wraps to 0 (the wrap flag), reaching
// the target sets its flag and, with the reset bit, restarts from 0; a
// one-shot interrupt clears its bits, after which the counter runs silent.
// Each state is advanced by ticks just short of, at and past its first hit,
// and by many turns.
TEST_F(Timers, LongAdvancesMatchTickByTickCounting) {
    struct State {
        const char* name;
        u32 mode, target, counter;
    };
    const State states[] = {
        {"free running", 0x00, 0x300, 0x10},
        {"free running, target 0", 0x00, 0, 0x1234},
        {"free running, target below the counter", 0x00, 0x10, 0x8000},
        {"reset at target", 0x08, 1000, 10},
        {"reset at target, counter at it", 0x08, 1000, 1000},
        {"reset at target, counter above it", 0x08, 1000, 0xFF00},
        {"reset at target 0xFFFF", 0x08, 0xFFFF, 0xFFF0},
        {"reset at target 1", 0x08, 1, 0},
        {"reset at target 0", 0x08, 0, 5},
        {"one-shot interrupt at target, reset", 0x18, 1000, 10},
        {"one-shot interrupt at the wrap", 0x20, 0, 0xFF00},
    };
    struct Model {
        u32 counter, mode;
        u64 interrupts;
        void tick(u32 target) {
            u32 next = counter + 1;
            bool target_hit = false, wrap_hit = false;
            if (next == 0x10000u) {
                next = 0;
                wrap_hit = true;
            }
            if ((next & 0xFFFF) == target) target_hit = true;
            if (target_hit && target != 0 && (mode & 0x08)) next = 0;
            counter = next;
            if (target_hit) mode |= 1u << 11;
            if (wrap_hit) mode |= 1u << 12;
            if ((target_hit && (mode & 0x10)) || (wrap_hit && (mode & 0x20))) {
                ++interrupts;
                mode &= ~0x70u;  // one-shot: no repeat bit in these states
            }
        }
    };
    for (const State& k : states) {
        // The first hit: the target or the wrap, whichever comes first.
        Model probe{k.counter, k.mode, 0};
        u32 first = 0;
        while (probe.mode == k.mode) {
            probe.tick(k.target);
            ++first;
        }
        for (const u32 n : {first - 1, first, first + 1, 3 * 65536u + first + 77}) {
            Model m{k.counter, k.mode, 0};
            for (u32 j = 0; j < n; ++j) m.tick(k.target);
            // In one advance, or in a first cycle and then the rest, which a
            // counter without an interrupt owes lazily across its hits: a
            // peek and the reads count it up first.
            for (const bool split : {false, true}) {
                if (split && n < 2) continue;
                SCOPED_TRACE(::testing::Message() << k.name << ", " << n << " ticks" << (split ? ", split" : ""));
                timer_reset();
                set(T2, k.mode, k.target, k.counter);
                const u64 before = timer_peek(2).irq_count;
                if (split) {
                    timer_advance(1);
                    timer_advance(n - 1);
                } else {
                    timer_advance(n);
                }
                const TimerPeek peeked = timer_peek(2);
                EXPECT_EQ(peeked.irq_count - before, m.interrupts);
                EXPECT_EQ(peeked.counter, m.counter);
                EXPECT_EQ(peeked.mode & 0x1878u, m.mode & 0x1878u);
                EXPECT_EQ(timer_read(T2 + COUNT), m.counter);
                EXPECT_EQ(timer_read(T2 + MODE) & 0x1878u, m.mode & 0x1878u);
            }
        }
    }
}

}  // namespace
