// The rollback self-check's parts that need no running guest: its switches
// and their bounds, the set-up's refusal without the HLE scheduler, when a
// window may open and the abort when no safe point takes its snapshot, the
// record comparison, the register-difference line and the mash generator's
// statistics. The demo's windows themselves are in selfcheck_e2e_test.cpp.
#include "shell/savestate/selfcheck.h"

#include "core/cpu/threads.h"
#include "core/interp/game_entry.h"
#include "gpu/display.h"
#include "gpu/gpu.h"
#include "tests/shell/scoped_env.h"

#include <gtest/gtest.h>

#include <bitset>
#include <string>

namespace selfcheck_test {
namespace {

// Calls the self-check's functions directly on a zeroed CpuContext, with no guest code behind it.
// A test sets switches through env, reads them with selfcheck_read_config or hands them to
// selfcheck_setup, then steps frames with selfcheck_frame and looks at the result in
// selfcheck_status. The self-check and the game-entry flag are shared by the whole process, so
// both are reset before and after each test. The switches are removed first, so values in the
// caller's environment cannot change a result; env puts them back when the fixture is destroyed.
// The record, register-line and mash tests call their functions without any set-up.
class Selfcheck : public ::testing::Test {
protected:
    void SetUp() override {
        selfcheck_reset_for_tests();
        game_entry_reset();
        for (const char* name : {"PSX_RB_SELFCHECK", "PSX_RB_SELFCHECK_INTERVAL", "PSX_RB_SELFCHECK_SPAN",
                                 "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME", "PSX_RB_SELFCHECK_MASH",
                                 "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED", "PSX_HLE_SCHEDULER"})
            env.unset(name);
    }
    void TearDown() override {
        selfcheck_reset_for_tests();
        game_entry_reset();
        // Leaves 24-bit colour even when a test returned early from a failed ASSERT, since that
        // mode would keep windows shut in later tests.
        gpu_write_gp1(0x08000000);
    }
    ScopedEnv env;
    // Lives as long as the fixture, and TearDown resets the self-check before the context is
    // destroyed.
    CpuContext ctx{};
};

// The member pointer lets one loop check different fields of the configuration; expected is the
// value after bounding, not the text's own number.
struct SwitchCase {
    const char* name;
    const char* value;
    u32 SelfcheckConfig::*field;
    u32 expected;
};

// A value out of range is moved to the nearest bound and not replaced by the default: an interval
// of 50 reads as 120, whereas an unset one reads as 600.
TEST_F(Selfcheck, SwitchesAreBoundedAsDocumented) {
    const SwitchCase cases[] = {
        {"PSX_RB_SELFCHECK_INTERVAL", "50", &SelfcheckConfig::interval, 120},
        {"PSX_RB_SELFCHECK_INTERVAL", "121", &SelfcheckConfig::interval, 121},
        {"PSX_RB_SELFCHECK_INTERVAL", "2000000", &SelfcheckConfig::interval, 1000000},
        {"PSX_RB_SELFCHECK_SPAN", "2", &SelfcheckConfig::span, 4},
        {"PSX_RB_SELFCHECK_SPAN", "500", &SelfcheckConfig::span, 120},
        {"PSX_RB_SELFCHECK_SPAN", "17", &SelfcheckConfig::span, 17},
        {"PSX_RB_SELFCHECK_PRIME", "9", &SelfcheckConfig::prime, 4},
        {"PSX_RB_SELFCHECK_PRIME", "0", &SelfcheckConfig::prime, 0},
        {"PSX_RB_SELFCHECK_MASH_RATE", "0", &SelfcheckConfig::mash_rate, 1},
        {"PSX_RB_SELFCHECK_MASH_RATE", "150", &SelfcheckConfig::mash_rate, 100},
        {"PSX_RB_SELFCHECK_MASH_SEED", "0", &SelfcheckConfig::mash_seed, 1},
        {"PSX_RB_SELFCHECK_MASH_SEED", "77", &SelfcheckConfig::mash_seed, 77},
    };
    for (const SwitchCase& c : cases) {
        env.set(c.name, c.value);
        EXPECT_EQ(selfcheck_read_config().*c.field, c.expected) << c.name << "=" << c.value;
        // Removed after each row, so the next row sees only its own variable and the defaults
        // below are read with none set.
        env.unset(c.name);
    }
    const SelfcheckConfig defaults = selfcheck_read_config();
    EXPECT_EQ(defaults.interval, 600u);
    EXPECT_EQ(defaults.span, 32u);
    EXPECT_EQ(defaults.prime, 1u);
    EXPECT_EQ(defaults.mash_rate, 75u);
    EXPECT_NE(defaults.mash_seed, 0u);
}

// The first character decides, so "00" is off as well. Set-up reads the switch for itself, which
// is why the test checks both the configuration and selfcheck_active.
TEST_F(Selfcheck, OnlyANonEmptyValueNotStartingWithZeroSwitchesItOn) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"0", false}, {"", false}, {"00", false}, {"1", true}, {"yes", true}};
    for (const auto& c : cases) {
        env.set("PSX_RB_SELFCHECK", c.value);
        EXPECT_EQ(selfcheck_read_config().enabled, c.on) << "'" << c.value << "'";
        selfcheck_setup(&ctx, 0, 0x80010000);
        EXPECT_EQ(selfcheck_active(), c.on) << "'" << c.value << "'";
        selfcheck_reset_for_tests();
    }
}

TEST_F(Selfcheck, WithoutTheHleSchedulerItSaysSoAndStaysOff) {
    env.set("PSX_RB_SELFCHECK", "1");
    env.set("PSX_HLE_SCHEDULER", "0");
    sched_threads_reset();
    testing::internal::CaptureStderr();
    selfcheck_setup(&ctx, 0, 0x80010000);
    const std::string err = testing::internal::GetCapturedStderr();
    // The switch goes before the second reset, so the scheduler state left for later tests is made
    // without it.
    env.unset("PSX_HLE_SCHEDULER");
    sched_threads_reset();
    // The escaped bytes are an em dash in UTF-8. The whole output is compared, so a second line
    // would fail the test too.
    EXPECT_EQ(err, "kelvane: selfcheck disabled \xE2\x80\x94 requires the HLE scheduler (rewind longjmp)\n");
    EXPECT_FALSE(selfcheck_active());
}

// Frames until the window opens: frame 900 at the earliest, after the game's
// entry and not while the display shows 24-bit colour; then ten frames for
// a safe point to take the snapshot, and the abort on the eleventh.
TEST_F(Selfcheck, AWindowOpensAtFrame900AfterTheEntryOutside24BitAndAbortsWithoutASafePoint) {
    env.set("PSX_RB_SELFCHECK", "1");
    testing::internal::CaptureStderr();
    selfcheck_setup(&ctx, 0, 0x80010000);
    // Uses up the frame limit first, so that from here on the entry, the colour mode and the hold
    // are each the one condition still keeping the window shut.
    for (int i = 0; i < 900; ++i) selfcheck_frame(0);
    EXPECT_EQ(selfcheck_status().state, 1) << "no window before the game's entry";

    game_entry_set_reached(true);
    gpu_write_gp1(0x08000010);  // display mode: 24-bit colour
    ASSERT_TRUE(gpu_display_is_24bit());
    selfcheck_frame(0);
    EXPECT_EQ(selfcheck_status().state, 1) << "no window in 24-bit mode";
    gpu_write_gp1(0x08000000);
    selfcheck_frame(1);
    EXPECT_EQ(selfcheck_status().state, 1) << "no window while held";

    selfcheck_frame(0);
    EXPECT_EQ(selfcheck_status().state, 2);
    EXPECT_EQ(selfcheck_status().window, 1u);
    // The window counts as busy while it still waits for its snapshot, although nothing has been
    // recorded yet.
    EXPECT_TRUE(selfcheck_window_busy());
    EXPECT_FALSE(selfcheck_recorded());
    for (int i = 0; i < 10; ++i) selfcheck_frame(0);
    EXPECT_EQ(selfcheck_status().state, 2);
    selfcheck_frame(0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(selfcheck_status().state, 1);
    EXPECT_NE(err.find("kelvane: selfcheck win#1 aborted (no BB-edge save opportunity)\n"), std::string::npos) << err;
}

TEST_F(Selfcheck, AFreshRunOpensNoWindowBeforeFrame900) {
    env.set("PSX_RB_SELFCHECK", "1");
    testing::internal::CaptureStderr();
    selfcheck_setup(&ctx, 0, 0x80010000);
    // With the entry already reached, the frame count is the only condition left: call 899 leaves
    // the state at 1 and call 900 opens the window.
    game_entry_set_reached(true);
    for (int i = 0; i < 899; ++i) selfcheck_frame(0);
    EXPECT_EQ(selfcheck_status().state, 1);
    selfcheck_frame(0);
    EXPECT_EQ(selfcheck_status().state, 2);
    testing::internal::GetCapturedStderr();
}

TEST_F(Selfcheck, RecordsCompareTheirDigestsInOrderLeavingOutTitleCoreAndTheFifthSioPart) {
    SelfcheckFrameRecord a{}, b{};
    b.title = 1;
    b.core = 2;
    b.sio[4] = 3;
    // Pad words are left out of the comparison as well: with these four differences the count is
    // still 0.
    b.pads[0].buttons = 0x1234;
    char parts[128];
    EXPECT_EQ(selfcheck_compare_records(a, b, parts, sizeof parts), 0);
    EXPECT_STREQ(parts, "");
    b.sio[3] = 4;
    b.ram = 5;
    b.cpu = 6;
    EXPECT_EQ(selfcheck_compare_records(a, b, parts, sizeof parts), 3);
    // The names come in the record's order, not in the order the fields were changed, and sio[3]
    // appears as sioT.
    EXPECT_STREQ(parts, "cpu,ram,sioT");
    // Six bytes hold five characters and the terminator. The text is cut but the count stays 3, so
    // callers can rely on the count whatever the buffer's size.
    EXPECT_EQ(selfcheck_compare_records(a, b, parts, 6), 3);
    EXPECT_STREQ(parts, "cpu,r");
}

// n counts the registers listed, not those that differ: 14 differences print n=12 and end in
// "...". Each pair is reference/current in hexadecimal.
TEST_F(Selfcheck, TheRegisterDifferenceLineListsAtMostTwelve) {
    u32 reference[32] = {};
    const struct {
        int differing;
        const char* expected;
    } cases[] = {
        {0, "kelvane: selfcheck L gpr_diff n=0 (none)\n"},
        {2, "kelvane: selfcheck L gpr_diff n=2 r1=00000000/00000001 r2=00000000/00000002\n"},
        {14,
         "kelvane: selfcheck L gpr_diff n=12 r1=00000000/00000001 r2=00000000/00000002 r3=00000000/00000003 "
         "r4=00000000/00000004 r5=00000000/00000005 r6=00000000/00000006 r7=00000000/00000007 r8=00000000/00000008 "
         "r9=00000000/00000009 r10=00000000/0000000a r11=00000000/0000000b r12=00000000/0000000c ...\n"},
    };
    for (const auto& c : cases) {
        CpuContext diff{};
        for (int r = 1; r <= c.differing; ++r) diff.gpr[r] = static_cast<u32>(r);
        testing::internal::CaptureStderr();
        selfcheck_print_gpr_diff(reference, &diff, "L");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
    }
}

// Over many draws: about 8 % of the pressing draws add Start, a draw presses
// one to three other buttons, and holds last 1..3 extra frames when buttons
// are pressed and 0..2 when none are.
TEST_F(Selfcheck, MashDrawsFollowTheirStatistics) {
    SelfcheckMash m;
    // A fixed seed gives the same draws on every run, so the tolerances below cannot fail by
    // chance.
    m.state = 0x2545F491u;
    u32 draws = 0, pressing = 0, with_start = 0;
    for (u32 frame = 0; draws < 20000; ++frame) {
        // Read before the step: a hold above 0 means this frame repeats the last draw and must not
        // count as a new one.
        const u32 hold_before = m.hold;
        const u16 word = selfcheck_mash_step(&m, frame, 75);
        // Asking twice for one frame must not use up the hold either; the check below expects it
        // to drop by exactly one after both calls.
        EXPECT_EQ(selfcheck_mash_step(&m, frame, 75), word) << "frame " << frame << ": a second ask draws again";
        if (hold_before > 0) {
            ASSERT_EQ(m.hold, hold_before - 1) << "frame " << frame;
            continue;
        }
        ++draws;
        // Buttons are active low, so 0xFFFF is none pressed. A word of 0xFFF7 would give pressed
        // 0x0008, Start alone, which the check for at least one other button rejects.
        const u16 pressed = static_cast<u16>(~word);
        const u32 others = static_cast<u32>(std::bitset<16>(pressed & ~0x0008u).count());
        if (pressed == 0) {
            ASSERT_LE(m.hold, 2u) << "frame " << frame;
            continue;
        }
        ++pressing;
        if (pressed & 0x0008) ++with_start;
        ASSERT_GE(others, 1u) << "frame " << frame;
        ASSERT_LE(others, 3u) << "frame " << frame;
        ASSERT_GE(m.hold, 1u) << "frame " << frame;
        ASSERT_LE(m.hold, 3u) << "frame " << frame;
    }
    const double pressing_share = static_cast<double>(pressing) / draws;
    // Divided by the pressing draws, about 15000 of the 20000, because Start is only added to a
    // draw that presses something.
    const double start_share = static_cast<double>(with_start) / pressing;
    EXPECT_NEAR(pressing_share, 0.75, 0.02);
    EXPECT_NEAR(start_share, 0.08, 0.01);
    EXPECT_GT(m.edges, 0u);
}

// Zero would map to itself under xor and shifts, so it gets a fixed replacement. For 1 the steps
// give 0x2001, then 0x2001 again as the right shift yields 0, then 0x2001 ^ 0x40020 = 0x42021.
TEST_F(Selfcheck, XorshiftNeverYieldsZero) {
    EXPECT_EQ(selfcheck_xorshift(0), 0xA5A5A5A5u);
    EXPECT_EQ(selfcheck_xorshift(1), 0x42021u);  // 1 ^ 1<<13, then ^>>17, then ^<<5
}

}  // namespace
}  // namespace selfcheck_test
