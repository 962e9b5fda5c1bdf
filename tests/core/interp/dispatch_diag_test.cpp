// Dispatch diagnostics: the per-frame counters of the title's fixed entries,
// the cross-boundary probe with its fatal trip, and the range-list parser.
#include "config/env_switch.h"
#include "config/title_profile.h"
#include "core/clock/clock.h"
#include "core/interp/dispatch_diag.h"
#include "core/interp/segment_miss.h"
#include "interp_fixture.h"
#include "shell/frame/frame.h"
#include "death_style.h"

#include <cstdlib>
#include <string>

namespace {

// A profile of our own: the counters follow it, not the built-in addresses.
const TitleProfile kProfile = {"TEST-00001", 0x80050010u, 0x80050020u, nullptr, 0};

// Starts each test with no probe settings, empty counters and the profile above in force, and
// takes the profile away again afterwards so that it does not reach other tests in the same
// process.
class DispatchDiag : public InterpTest {
protected:
    void SetUp() override {
        InterpTest::SetUp();
        // Settings inherited from the shell would configure the probe. The cache has to be reset
        // after the variables are removed, or values read earlier would stay in effect.
        for (const char* name : {"PSX_XPROBE_WATCH", "PSX_XPROBE_FRAME_TRIP", "PSX_XPROBE_STK_KB", "PSX_XPROBE_WARMUP"})
            unsetenv(name);
        env_cache_reset();
        dispatch_diag_reset();
        title_profile_set(&kProfile);
    }
    void TearDown() override {
        title_profile_set(nullptr);
        dispatch_diag_reset();
        // The frame number is a global that cross() and the tests write directly, so it is put
        // back by hand.
        frame_counter = 0;
    }
    static std::string probe_report() {
        std::string text(1 << 16, '\0');
        // The report returns its length, and the 64 KiB buffer is cut to it so that searches and
        // failure messages do not include the unused zeros.
        text.resize(xprobe_report_json(text.data(), text.size()));
        return text;
    }
    // n crossings of target in frame f.
    void cross(u32 f, u32 target, int n) {
        // The last argument alternates 0, 1, 0 and starts at 0 in each call, so a single crossing
        // passes 0.
        frame_counter = f;
        for (int i = 0; i < n; ++i) xprobe_on_crossing(&cpu.ctx, target, 0x80050100u, i & 1);
    }
};

TEST_F(DispatchDiag, FixedEntryCounterClosesAFrameIntoItsHistory) {
    // Nothing in the test advances the clock, so the history entry must carry exactly this value.
    const u64 cycle = clock_now();
    frame_counter = 10;
    dispatch_count_fixed_entry(kProfile.fixed_entry_a);
    dispatch_count_fixed_entry(kProfile.fixed_entry_a);
    // Changing the frame number closes nothing by itself. The next count of the same entry notices
    // the new frame, moves the 2 counts of frame 10 into the history and starts again at 1.
    frame_counter = 11;
    dispatch_count_fixed_entry(kProfile.fixed_entry_a);
    dispatch_count_fixed_entry(kProfile.fixed_entry_b);
    const FixedEntryCounter& a = dispatch_fixed_counter(FIXED_DISPATCH_A);
    EXPECT_EQ(a.frame, 11);
    EXPECT_EQ(a.count, 1u);
    EXPECT_EQ(a.max_per_frame, 2u);
    ASSERT_EQ(a.written, 1u);
    EXPECT_EQ(a.history[0].frame, 10u);
    EXPECT_EQ(a.history[0].count, 2u);
    EXPECT_EQ(a.history[0].cycle, cycle);
    char text[512];
    // The key is the caller's text and is not built from the profile's address.
    dispatch_counter_json(text, sizeof text, "dispatch_80046264", a);
    EXPECT_EQ(std::string(text), "\"dispatch_80046264\":{\"max_per_frame\":2,\"cur_frame\":11,\"cur_count\":1,"
                                 "\"history\":[{\"f\":10,\"n\":2,\"cyc\":" + std::to_string(cycle) + "}]}");
    EXPECT_EQ(dispatch_fixed_counter(FIXED_DISPATCH_B).count, 1u);
    // A frame of -1 marks a counter that has not counted anything yet.
    EXPECT_EQ(dispatch_fixed_counter(FIXED_REENTRY_B).frame, -1) << "no mixed run";
    std::string all(2048, '\0');
    all.resize(dispatch_counter_report(all.data(), all.size()));
    // The maximum is still 0 although one dispatch was counted: it is raised when a frame is
    // closed, not while it is running. The names in the report stay the same whatever addresses
    // the profile holds.
    EXPECT_NE(all.find("\"dispatch_8001A954\":{\"max_per_frame\":0,\"cur_frame\":11,\"cur_count\":1"), std::string::npos)
        << all;
    EXPECT_NE(all.find("\"reentry_interp_8001A954\":{\"max_per_frame\":0,\"cur_frame\":-1"), std::string::npos);
}

TEST_F(DispatchDiag, OtherSegmentFormsAreTriedAndNoted) {
    // Static, so that the lambda can read it without a capture and still convert to a plain
    // function pointer.
    static u32 accepted;
    const auto lookup = [](u32 pc) { return pc == accepted ? 1 : 0; };
    struct Case {
        u32 pc, accept, want;
    };
    // The first three cases are found through another segment of the same physical address. The
    // fourth is accepted only in the form that already missed, which is not tried again, and the
    // fifth is an unrelated address; both give 0.
    for (const Case c : {Case{0x00012340u, 0x80012340u, 0x80012340u}, Case{0xA0012340u, 0x00012340u, 0x00012340u},
                         Case{0x80012340u, 0xA0012340u, 0xA0012340u}, Case{0x80012340u, 0x80012340u, 0},
                         Case{0x80012340u, 0x12345678u, 0}}) {
        accepted = c.accept;
        const u64 before = dispatch_miss_total();
        EXPECT_EQ(dispatch_try_segments(c.pc, lookup, 0, 0, 3), c.want) << std::hex << c.pc;
        EXPECT_EQ(dispatch_miss_total() - before, c.want ? 1u : 0u);
        if (c.want) {
            // Records are numbered from 0, so the total taken before the call is the number of the
            // record it added.
            const DispatchMissRecord r = dispatch_miss_entry(before);
            EXPECT_EQ(r.home, c.want);
            EXPECT_EQ(r.kind, 0u);
        }
    }
}

TEST_F(DispatchDiag, ProbeWithoutAWatchListRecordsNothing) {
    // The target is one of the profile's fixed entries, yet 500 crossings leave no trace, because
    // only the watch list selects what is recorded.
    cross(1, kProfile.fixed_entry_b, 500);
    EXPECT_EQ(xprobe_watch_count(), 0u);
    EXPECT_EQ(xprobe_tripped(), 0);
    const std::string r = probe_report();
    EXPECT_NE(r.find("\"watched\":[],\"summary\":[],\"detail\":[]"), std::string::npos) << r;
}

TEST_F(DispatchDiag, WatchListTakesBasePrefixesAndLow29Bits) {
    // Spaces, tabs, commas and semicolons all separate entries. 0100 is octal and gives 64, 4096
    // is decimal, and 0xZZ is dropped without ending the list. The segment bits are masked off, so
    // 0x8001A954 is stored as 0x0001A954.
    xprobe_set_watch(" 0x8001A954,0100;  4096\t0xZZ 0x80040000");
    ASSERT_EQ(xprobe_watch_count(), 4u);
    u32 got[4];
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(xprobe_watch_at(i, &got[i]), 1);
    EXPECT_EQ(got[0], 0x0001A954u);
    EXPECT_EQ(got[1], 64u);
    EXPECT_EQ(got[2], 4096u);
    EXPECT_EQ(got[3], 0x00040000u);
    // The address asked about is masked in the same way, so another segment of a watched address
    // matches.
    EXPECT_EQ(xprobe_is_watched(0xA001A954u), 1);
    EXPECT_EQ(xprobe_watch_at(4, &got[0]), 0);
}

TEST_F(DispatchDiag, ProbeKeepsASummaryPerFrameAndCountsArrivals) {
    xprobe_set_watch("0x80050020");
    // A new frame sets the nesting counter back to 0 at its first crossing.
    dispatch_mixed_enter();
    cross(2, kProfile.fixed_entry_b, 1);
    EXPECT_EQ(dispatch_mixed_depth, 0);
    dispatch_mixed_enter();
    // These two crossings happen at depth 1 and bring frame 2 to 1 + 2 = 3 crossings with a
    // maximum depth of 1. The crossing in frame 3 then closes that frame into the summary.
    cross(2, kProfile.fixed_entry_b, 2);
    cross(3, kProfile.fixed_entry_b, 1);
    const std::string r = probe_report();
    EXPECT_NE(r.find("\"summary\":[{\"f\":2,\"cr\":3,\"a954\":3,\"dmax\":1,"), std::string::npos) << r;
    EXPECT_NE(r.find("\"first_depth_frame\":2"), std::string::npos) << r;
    EXPECT_NE(r.find("\"op\":\"RES\",\"site\":21,"), std::string::npos) << r;
}

using DispatchDiagDeathTest = DispatchDiag;

TEST_F(DispatchDiagDeathTest, FrameTripStopsTheProgramOnTheCrossingPastTheThreshold) {
    // In this style the child process runs the test body again from its start, so the settings and
    // the crossings before the fatal one are repeated there.
    const ScopedDeathTestStyle style("threadsafe");
    setenv("PSX_XPROBE_WATCH", "0x80050020", 1);
    setenv("PSX_XPROBE_FRAME_TRIP", "100", 1);
    setenv("PSX_XPROBE_WARMUP", "5", 1);
    env_cache_reset();
    cross(4, kProfile.fixed_entry_b, 150);  // before the warm-up frame
    // Exactly 100 crossings are still allowed; the trip needs the 101st. The 150 in frame 4 do not
    // count, as the warm-up ends at frame 5.
    cross(5, kProfile.fixed_entry_b, 100);
    EXPECT_EQ(xprobe_tripped(), 0);
    EXPECT_DEATH(cross(5, kProfile.fixed_entry_b, 1),
                 "xprobe: interp<->compiled boundary onset trip \\(per-frame crossings/host-stack over armed "
                 "threshold");
    // The fatal crossing ran in the child, so the parent gets here and must remove the settings
    // for later tests.
    unsetenv("PSX_XPROBE_WATCH");
    unsetenv("PSX_XPROBE_FRAME_TRIP");
    unsetenv("PSX_XPROBE_WARMUP");
    env_cache_reset();
}

// The result is the number of pairs, 0 for blank text, -1 for malformed text and -2 when there are
// more pairs than the array holds.
TEST(RangeList, ParsesPairsAndRejectsBadText) {
    struct Case {
        const char* text;
        int want;
        u32 first_low, first_high;
    };
    // Numbers follow C prefixes, so 010 and 020 are 8 and 16 while 08 is refused. The low end must
    // be below the high end, which rules out "5,5". A trailing separator, a sign or a value beyond
    // 32 bits also rejects the whole text.
    const Case cases[] = {
        {"0x80010000,0x80020000; 0x80030000,0x80031000", 2, 0x10000, 0x20000},
        {"  010 , 020 ;30,40  ", 2, 8, 16},
        {"", 0, 0, 0},
        {" \t ", 0, 0, 0},
        {"5,5", -1, 0, 0},
        {"6,5", -1, 0, 0},
        {"-1,5", -1, 0, 0},
        {"1,-5", -1, 0, 0},
        {"1 5", -1, 0, 0},
        {"1,5 6,7", -1, 0, 0},
        {"1,5;", -1, 0, 0},
        {"1,", -1, 0, 0},
        {"0x,5", -1, 0, 0},
        {"08,9", -1, 0, 0},
        {"1,0x100000000", -1, 0, 0},
        {"1,2;3,4;5,6", -2, 0, 0},
    };
    for (const Case& c : cases) {
        u32 pairs[2][2] = {};
        EXPECT_EQ(cpu_parse_range_list(c.text, pairs, 2), c.want) << '"' << c.text << '"';
        if (c.want > 0) {
            EXPECT_EQ(pairs[0][0], c.first_low) << c.text;
            EXPECT_EQ(pairs[0][1], c.first_high) << c.text;
        }
    }
    // The loop above looks at the first pair; this checks that the second is stored and masked as
    // well.
    u32 pairs[2][2];
    ASSERT_EQ(cpu_parse_range_list("0x80010000,0x80020000; 0x80030000,0x80031000", pairs, 2), 2);
    EXPECT_EQ(pairs[1][0], 0x30000u);
    EXPECT_EQ(pairs[1][1], 0x31000u);
}

}  // namespace
