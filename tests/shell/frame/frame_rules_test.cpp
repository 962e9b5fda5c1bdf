// The frame step's per-frame rules driven frame by frame from tables: load
// acceleration, fast forward, movie skipping, the audio cadence, the rumble
// pulse and the gamepad hot-key suppression.
#include "shell/frame/frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace frame_rules_test {
namespace {

// ---- Load acceleration ------------------------------------------------------

TEST(FrameRules, LoadAccelerationWarmsForThreeFramesAndLingersForTheReleaseFrames) {
    // Five loading frames, then the load ends. 'a' accelerated, '.' normal.
    const std::string loading = "11111" "0000000" "0";
    const std::string expected = "...aa" "aaaaaa." ".";
    LoadAccelState s;
    std::string got;
    for (char c : loading) got += frame_load_accel_step(&s, c == '1', 6) ? 'a' : '.';
    EXPECT_EQ(got, expected);
    EXPECT_EQ(s.loading_frames, 0);
    EXPECT_EQ(s.linger, 0);
}

TEST(FrameRules, LoadAccelerationLingerRestartsOnALoadAndTheCountSaturates) {
    LoadAccelState s;
    for (int i = 0; i < 4; ++i) frame_load_accel_step(&s, true, 6);
    EXPECT_TRUE(frame_load_accel_step(&s, false, 6));  // linger 5 left
    EXPECT_TRUE(frame_load_accel_step(&s, false, 6));  // 4 left
    // A single loading frame while lingering is accelerated and re-arms linger.
    EXPECT_TRUE(frame_load_accel_step(&s, true, 6));
    EXPECT_EQ(s.linger, 6);
    EXPECT_EQ(s.loading_frames, 1);

    LoadAccelState full{0x100000, 0};
    EXPECT_TRUE(frame_load_accel_step(&full, true, 6));
    EXPECT_EQ(full.loading_frames, 0x100000);
}

// ---- Fast forward --------------------------------------------------------------

TEST(FrameRules, FastForwardSpeedFromTheEnvironmentText) {
    const struct {
        const char* text;
        s32 speed;
    } cases[] = {{nullptr, 4}, {"", 4}, {"max", -1}, {"MAX", -1}, {"0", -1}, {"1", 4},
                 {"2", 2}, {"16", 16}, {"17", 4}, {"fast", 4}, {"8x", 4}, {"Max", 4}};
    for (const auto& c : cases)
        EXPECT_EQ(frame_fast_forward_speed(c.text), c.speed) << (c.text ? c.text : "(unset)");
}

TEST(FrameRules, FastForwardWaitsAFractionOfThePeriodAndThinsThePresents) {
    const double period = 16.0;
    const struct {
        s32 speed;
        double wait_ms;
        const char* presents;  // eight frames from a fresh counter
    } cases[] = {
        {2, 8.0, ".p.p.p.p"},
        {4, 4.0, ".p.p.p.p"},
        {5, 3.2, "...p...p"},
        {8, 2.0, "...p...p"},
        {-1, 0.0, "...p...p"},  // max never waits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        u32 counter = 0;
        std::string got;
        for (int i = 0; i < 8; ++i) {
            const FastForwardFrame f = frame_fast_forward_step(c.speed, period, &counter);
            EXPECT_DOUBLE_EQ(f.wait_ms, c.wait_ms);
            got += f.present ? 'p' : '.';
        }
        EXPECT_EQ(got, c.presents);
    }
    u32 counter = 0;
    EXPECT_EQ(frame_fast_forward_step(4, 0.0, &counter).wait_ms, 0.0);  // unpaced
}

// ---- Movie skipping ---------------------------------------------------------------

TEST(FrameRules, MovieWithXaSkipsWhileDecodesContinueAndThreeFramesAfter) {
    // Per frame: the MDEC decode count and whether XA plays.
    const struct {
        u32 decodes;
        bool xa;
        bool skip;
    } frames[] = {
        {0, true, false},  // no decode yet
        {1, true, true},  {2, true, true}, {3, true, true},
        {3, true, true},  {3, true, true}, {3, true, true},  // three after the last decode
        {3, true, false}, {3, true, false},
        {4, false, false},  // a decode without XA and without the MDEC-alone option
    };
    MovieSkipState s;
    for (size_t i = 0; i < std::size(frames); ++i)
        EXPECT_EQ(frame_movie_skip_step(&s, frames[i].decodes, frames[i].xa, false, 4), frames[i].skip)
            << "frame " << i;
}

TEST(FrameRules, MdecAloneHoldsForTheConfiguredFrames) {
    MovieSkipState s;
    std::string got;
    const u32 decodes[] = {1, 1, 1, 1, 1, 1, 1};
    for (u32 d : decodes) got += frame_movie_skip_step(&s, d, false, true, 5) ? 's' : '.';
    EXPECT_EQ(got, "sssss..");
}

// ---- Audio cadence ------------------------------------------------------------------

TEST(FrameRules, AudioMutesWithAFadedBlockAndUnmutesOnTheNinthQuietFrame) {
    AudioCadenceState s;
    std::vector<std::string> got;
    auto step = [&](bool skipping, bool accelerated, bool option) {
        const AudioCadenceActions a = frame_audio_cadence_step(&s, skipping, accelerated, option);
        std::string t = std::to_string(s.mode);
        if (a.fade_out) t += " fade";
        if (a.unmute) t += " unmute";
        if (a.enter_fast) t += " enter";
        if (a.leave_fast) t += " leave";
        t += a.pump < 0 ? " -" : a.pump ? " pump-fast" : " pump";
        got.push_back(t);
    };
    step(false, false, true);                              // normal
    step(true, false, true);                               // the faded last block
    step(true, false, true);                               // still skipping: silent
    for (int i = 0; i < 8; ++i) step(false, false, true);  // eight silent frames
    step(false, true, true);                               // ninth: unmute, then accelerated
    step(false, true, true);
    step(false, false, true);                              // leaving accelerated audio
    const std::vector<std::string> expected = {
        "0 pump", "1 fade -", "1 -", "1 -", "1 -", "1 -", "1 -", "1 -", "1 -", "1 -", "1 -",
        "2 unmute enter pump-fast", "2 pump-fast", "0 leave pump"};
    EXPECT_EQ(got, expected);
}

TEST(FrameRules, AcceleratedFramesPumpNormallyWithoutTheAudioOption) {
    AudioCadenceState s;
    const AudioCadenceActions a = frame_audio_cadence_step(&s, false, true, false);
    EXPECT_EQ(a.pump, 0);
    EXPECT_FALSE(a.enter_fast);
    EXPECT_EQ(s.mode, FRAME_AUDIO_NORMAL);
}

// ---- Rumble pulse ----------------------------------------------------------------------

TEST(FrameRules, RumblePulseLastsEightStepsAndTakesTheStrongerLevel) {
    const RumblePulse pulse{1, 0x40, true, 100};
    std::string got;
    for (u32 counter = 99; counter <= 109; ++counter) {
        u8 small = 0, large = 0x20;
        frame_rumble_apply_pulse(pulse, counter, &small, &large);
        got += small == 0xFF && large == 0x40 ? 'r' : (small == 0 && large == 0x20 ? '.' : '?');
    }
    EXPECT_EQ(got, ".rrrrrrrr..");  // counter differences 0 to 7

    u8 small = 3, large = 0x80;  // the pad's own motors stronger than the pulse
    frame_rumble_apply_pulse(pulse, 100, &small, &large);
    EXPECT_EQ(small, 3);
    EXPECT_EQ(large, 0x80);
    const RumblePulse inactive{1, 0xFF, false, 100};
    small = 0;
    large = 0;
    frame_rumble_apply_pulse(inactive, 100, &small, &large);
    EXPECT_EQ(small | large, 0);
}

// ---- Gamepad hot-key suppression -----------------------------------------------------

TEST(FrameRules, SingleButtonShortcutIsWithheldUntilReleasedAfterTheBindingGoes) {
    const u32 kButton = 1u << 10;  // right shoulder
    std::array<s32, 4> bindings = {1272, 1000 + static_cast<s32>(kButton), 1528, 0};
    // Shortcut bit of action 1 only; the default bindings need Back.
    EXPECT_EQ(frame_pad_bound_alone(bindings, 0x2, false), kButton);
    EXPECT_EQ(frame_pad_bound_alone(bindings, 0x0, false), 0u);
    EXPECT_EQ(frame_pad_bound_alone({1272, 2040, 1528, 0}, 0xF, true), 0u);  // Back combinations
    EXPECT_EQ(frame_pad_bound_alone({1000 + 4, 0, 0, 0}, 0x1, false), 0u);  // rewind not allowed
    EXPECT_EQ(frame_pad_bound_alone({1000 + 4, 0, 0, 0}, 0x1, true), 4u);
    EXPECT_EQ(frame_pad_bound_alone({1000 + 6, 0, 0, 0}, 0x1, true), 0u);  // two buttons

    u32 latched = 0;
    // Frames: (binding stands, button held) -> buttons withheld.
    const struct {
        bool bound;
        bool held;
        u32 withheld;
    } frames[] = {
        {true, false, kButton}, {true, true, kButton},
        {false, true, kButton},  // the binding went away while held
        {false, true, kButton}, {false, false, 0}, {false, true, 0},
    };
    for (size_t i = 0; i < std::size(frames); ++i) {
        const u32 alone = frames[i].bound ? frame_pad_bound_alone(bindings, 0x2, false) : 0;
        EXPECT_EQ(frame_pad_suppression_step(&latched, alone, frames[i].held ? kButton : 0), frames[i].withheld)
            << "frame " << i;
    }
}

}  // namespace
}  // namespace frame_rules_test
