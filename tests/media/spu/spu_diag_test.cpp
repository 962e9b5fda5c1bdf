// SPU and audio diagnostics: event rings, taps and status records; the shadow mix.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/env_switch.h"
#include "media/audio_taps.h"
#include "media/spu_diag.h"
#include "media/spu_shadow.h"
#include "spu_fixture.h"

using namespace spu_test;
using namespace spu_detail;

namespace {

class SpuDiag : public SpuTest {};

// Levels by their definition, a frame at a time.
AudioLevels levels_frame_by_frame(const std::vector<s16>& frames) {
    AudioLevels r{0, 0, 0};
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        const s32 m = std::max(std::abs(s32{frames[i]}), std::abs(s32{frames[i + 1]}));
        r.nonzero += m > 0;
        r.audible += m > 256;
        r.peak = std::max(r.peak, m);
    }
    return r;
}

// The reverb on over a work area at 0x70000, with CD audio sent to it.
void enable_reverb() {
    spu_write_register(kReverbBase, 0x70000 / 8);
    spu_write_register(0x1F801DFC, 0x6000);
    spu_write_register(0x1F801DC4, 0x5000);
    spu_write_register(0x1F801DD4, 0x30);
    spu_write_register(0x1F801DC6, 0x3000);
    spu_write_register(0x1F801DD8, 0x28);
    spu_write_register(0x1F801D84, 0x5000);
    spu_write_register(kSpucnt, 0xB485);  // on: noise clocks, reverb writes, CD audio to reverb
    spu_write_register(kMainL, 0x3FFF);
    spu_write_register(kMainR, 0x3FFF);
}

// A tap's figures are those of the frames it was given, counted a frame at a time.
void expect_tap_levels(const AudioTapStats& st, u32 tap, const std::vector<s16>& frames) {
    const AudioLevels want = levels_frame_by_frame(frames);
    EXPECT_EQ(st.frames[tap], frames.size() / 2);
    EXPECT_EQ(st.nonzero[tap], want.nonzero);
    EXPECT_EQ(st.audible[tap], want.audible);
    EXPECT_EQ(st.peak[tap], want.peak);
}

TEST_F(SpuDiag, EventCopyReturnsWhatExists) {
    for (int i = 0; i < 3; ++i) spu_event(EV_IRQ, 0, static_cast<u32>(i));
    std::vector<SpuEvent> out(5);
    EXPECT_EQ(spu_events_copy(out.data(), 5), 3u);
    EXPECT_EQ(out[0].addr, 0u);
    EXPECT_EQ(out[2].seq, 2u);
    spu_events_clear();
    EXPECT_EQ(spu_event_count(), 0u);
}

TEST_F(SpuDiag, EventRingOverwritesOldest) {
    const u32 total = SPU_EVENT_RING + 10;
    for (u32 i = 0; i < total; ++i) spu_event(EV_END_LOOP, 0, i);
    std::vector<SpuEvent> out(SPU_EVENT_RING + 5);
    EXPECT_EQ(spu_events_copy(out.data(), SPU_EVENT_RING + 5), SPU_EVENT_RING);
    EXPECT_EQ(out[0].addr, 10u);
    EXPECT_EQ(out[SPU_EVENT_RING - 1].addr, total - 1);
}

TEST(AudioTaps, CountsLevels) {
    audio_taps_reset();
    const s16 frames[4] = {-300, 10, 0, 0};
    audio_tap_record(1, frames, 2);
    audio_tap_record(4, frames, 2);
    audio_tap_record(1, nullptr, 2);
    AudioTapStats st{};
    audio_taps_snapshot(&st);
    EXPECT_EQ(st.frames[1], 2u);
    EXPECT_EQ(st.nonzero[1], 1u);
    EXPECT_EQ(st.audible[1], 1u);
    EXPECT_EQ(st.peak[1], 300);
    EXPECT_EQ(audio_tap_rate(2), 44100u);
    audio_tap_set_rate(2, 48000);
    EXPECT_EQ(audio_tap_rate(2), 48000u);
    EXPECT_EQ(audio_tap_rate(7), 44100u);
    EXPECT_EQ(audio_tap_frames(9), 0u);
    EXPECT_EQ(audio_wav_dump(0, "x.wav"), -1);
}

// The frame level is max(|left|, |right|), 0..32768; the stretches cover
// whole vector steps, tails and both together, from aligned and unaligned
// starts, on the baseline steps and on the wider ones where the host has them.
class AudioLevelSteps : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { audio_levels_allow_avx2_for_tests(GetParam()); }
    void TearDown() override { audio_levels_allow_avx2_for_tests(true); }
};

TEST_P(AudioLevelSteps, LevelsOfStretches) {
    const s16 f[19 * 2] = {0,  0,      -32768, 0,      256, -256, 0,   -257, 1,    0,   0,    0, 32767,
                           -32767, 0, -1,     -300,   10,     0,   0,    -256, 256, 5,  -5,  0,    0,
                           0,  0,      0,      0,      -1,  0,    0,   0,    0,    0,   0,    300};
    // Levels: 0 32768 256 257 1 0 32767 1 300 0 256 5 0 0 0 1 0 0 300.
    struct Case {
        u32 first, count, nonzero, audible;
        s32 peak;
    };
    const Case cases[] = {
        {0, 19, 11, 5, 32768}, {0, 8, 6, 3, 32768}, {0, 4, 3, 2, 32768}, {4, 4, 3, 1, 32767},
        {8, 3, 2, 1, 300},     {1, 7, 6, 3, 32768}, {9, 8, 3, 0, 256},   {11, 8, 3, 1, 300},
        {5, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const AudioLevels l = audio_levels(f + c.first * 2, c.count);
        EXPECT_EQ(l.nonzero, c.nonzero) << c.first << "+" << c.count;
        EXPECT_EQ(l.audible, c.audible) << c.first << "+" << c.count;
        EXPECT_EQ(l.peak, c.peak) << c.first << "+" << c.count;
    }
    // A long stretch against the definition frame by frame.
    std::vector<s16> frames(2 * 1003);
    u32 x = 12345;
    for (s16& v : frames) {
        x = x * 1103515245u + 12345u;
        const u32 pick = x >> 28;
        v = pick < 3 ? 0 : pick < 5 ? static_cast<s16>(static_cast<s32>(x >> 16 & 0x3FF) - 512) : static_cast<s16>(x >> 8);
    }
    const AudioLevels want = levels_frame_by_frame(frames);
    const AudioLevels l = audio_levels(frames.data(), 1003);
    EXPECT_EQ(l.nonzero, want.nonzero);
    EXPECT_EQ(l.audible, want.audible);
    EXPECT_EQ(l.peak, want.peak);
}

INSTANTIATE_TEST_SUITE_P(Steps, AudioLevelSteps, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Widest" : "Baseline"; });

// A batch of CD audio alone right after the reverb is switched off starts
// with the reverb's last output fading through the general path: the output
// tap counts those frames with the others.
TEST_F(SpuDiag, OutputTapCountsTheReverbsFadeAheadOfCdAudioAlone) {
    enable_reverb();
    write(kCdVolL, 0x6000);
    write(kCdVolR, 0x2000);
    std::vector<s16> cd(1000 * 2);
    for (size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<s16>(i * 811);
    spu_cd_audio_push(cd.data(), 1000);
    render(1000);
    enable(0xB401);  // reverb writes off, its output at volume 0: CD audio alone, at volume 0
    write(0x1F801D84, 0);
    write(0x1F801D86, 0);
    write(kCdVolL, 0);
    write(kCdVolR, 0);
    audio_taps_reset();
    const std::vector<s16> out = render(500);
    AudioTapStats st{};
    audio_taps_snapshot(&st);
    ASSERT_GT(levels_frame_by_frame(out).nonzero, 0u) << "the reverb's output fades over the first frames";
    expect_tap_levels(st, 0, out);
}

// The output tap counts the frames the SPU puts out; the voices' tap counts
// silence while no voice sounds, and sound once one does.
TEST_F(SpuDiag, RenderFeedsOutputAndVoiceTaps) {
    audio_taps_reset();
    enable(0x8001);
    write(kCdVolL, 0x7FFF);
    write(kCdVolR, 0x4000);
    std::vector<s16> cd(600 * 2);
    for (size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<s16>(i * 977);
    spu_cd_audio_push(cd.data(), 600);
    std::vector<s16> out = render(500);
    AudioTapStats st{};
    audio_taps_snapshot(&st);
    EXPECT_EQ(st.frames[3], 500u);
    EXPECT_EQ(st.nonzero[3], 0u);
    EXPECT_EQ(st.peak[3], 0);

    put_ram(0x1000, flat_block(4, 3));  // loops on itself
    setup_voice(0, 0x1000);
    key_on(0);
    const std::vector<s16> more = render(100);
    out.insert(out.end(), more.begin(), more.end());
    audio_taps_snapshot(&st);
    ASSERT_EQ(out.size(), 1200u);
    expect_tap_levels(st, 0, out);
    EXPECT_EQ(st.frames[3], 600u);
    EXPECT_GT(st.audible[3], 90u);
    EXPECT_GT(st.peak[3], 16000);  // a flat 16384 near full envelope and volume
}

TEST(AudioTaps, EventCountersAndWaterMarks) {
    audio_taps_reset();
    audio_set_frame(77);
    audio_event_record(AUDIO_EV_RENDER, 100, 500);
    audio_event_record(AUDIO_EV_RENDER, 100, 200);
    audio_event_record(AUDIO_EV_RENDER, 100, 900);
    audio_event_record(AUDIO_EV_SKIP, 40000, 0);
    audio_event_record(AUDIO_EV_UNDERRUN, 0, 0);
    audio_event_record(AUDIO_EV_MUTE, 1764, 0);
    AudioTapStats st{};
    audio_taps_snapshot(&st);
    EXPECT_EQ(st.pump_calls, 3u);
    EXPECT_EQ(st.pump_skips, 1u);
    EXPECT_EQ(st.underruns, 1u);
    EXPECT_EQ(st.mutes, 1u);
    EXPECT_EQ(st.queue_hiwater, 900u);
    EXPECT_EQ(st.queue_lowater, 200u);
    EXPECT_EQ(st.events_total, 6u);
    std::vector<AudioEvent> ev(2);
    ASSERT_EQ(audio_events_copy(ev.data(), 2), 2u);
    EXPECT_EQ(ev[0].kind, AUDIO_EV_UNDERRUN);
    EXPECT_EQ(ev[1].frame, 77u);
    EXPECT_STREQ(audio_event_name(10), "SINK_DROP");
    EXPECT_STREQ(audio_event_name(42), "?");
    audio_taps_reset();
    audio_taps_snapshot(&st);
    EXPECT_EQ(st.queue_lowater, 0u);
}

TEST_F(SpuDiag, RegisterWritesAreRecorded) {
    audio_taps_reset();
    write(kSpucnt, 0x8000);
    std::vector<AudioEvent> ev(1);
    ASSERT_EQ(audio_events_copy(ev.data(), 1), 1u);
    EXPECT_EQ(ev[0].kind, AUDIO_EV_REG);
    EXPECT_EQ(static_cast<u32>(ev[0].a), kSpucnt);
    EXPECT_EQ(ev[0].b, 0x8000u);
}

TEST_F(SpuDiag, StatusRecords) {
    put_ram(0x1000, flat_block(2, 1));
    enable();
    setup_voice(3, 0x1000);
    write(voice_reg(3, 0x2), 0x8000);
    write(kMainR, 0x8010);
    write(kNonLo, 0x10);
    key_on(3);
    run(1);
    SpuRegisterInfo regs{};
    spu_get_registers(&regs);
    EXPECT_EQ(regs.kon, 1u << 3);
    EXPECT_EQ(regs.endx, 1u << 3);
    EXPECT_EQ(regs.active_mask, 1u << 3);
    EXPECT_EQ(regs.non, 0x10u);
    EXPECT_EQ(regs.sweep_mask, 1ull << 7);
    EXPECT_EQ(regs.main_sweep, 2u);
    SpuStatus st{};
    spu_get_status(&st);
    EXPECT_EQ(st.keyon_count, 1u);
    EXPECT_EQ(st.main_l, 0x3FFF);
    EXPECT_EQ(st.rendered_samples, 1u);
    SpuVoiceInfo vi{};
    spu_voice_info(3, &vi);
    EXPECT_EQ(vi.active, 1);
    EXPECT_EQ(vi.cur_addr, 0x1010u);
    EXPECT_EQ(vi.sample_idx, 1);
    EXPECT_EQ(vi.env, 14336);
    spu_voice_info(24, &vi);
    EXPECT_EQ(vi.active, 0);
    EXPECT_EQ(vi.cur_addr, 0u);
    u8 buf[32];
    EXPECT_EQ(spu_ram_copy(0x7FFF0, buf, 32), 16u);
    EXPECT_EQ(spu_ram_copy(0x80000, buf, 4), 0u);
    EXPECT_EQ(spu_ram_copy(0x1000, buf, 2), 2u);
    EXPECT_EQ(buf[1], 1);
}

// --- Shadow mix ------------------------------------------------------------------

class ShadowMix : public SpuTest {
protected:
    void SetUp() override {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_set_shadow_mix(false);
        SpuTest::SetUp();
    }
    void TearDown() override {
        unsetenv("PSX_AUDIO_SHADOW");
        spu_set_shadow_mix(false);
        spu_init();
        SpuTest::TearDown();
    }
    static void restart(bool setting) {
        spu_set_shadow_mix(setting);
        spu_init();
        spu_render();
    }
    static void steady_voice(u16 volume) {
        put_ram(0x1000, flat_block(4, 3));
        enable(0x8001);
        setup_voice(0, 0x1000);
        write(voice_reg(0, 0x0), volume);
        write(voice_reg(0, 0x2), volume);
        write(kCdVolL, 0x7FFF);
        write(kCdVolR, 0x7FFF);
        key_on(0);
    }
    // Runs with the voice's volume switching every 2048 samples, so the level
    // envelopes the verifier compares have a shape.
    static void run_modulated(u32 samples, u16 loud, u16 soft) {
        for (u32 done = 0; done < samples; done += 2048) {
            const u16 v = (done / 2048) % 2 ? soft : loud;
            write(voice_reg(0, 0x0), v);
            write(voice_reg(0, 0x2), v);
            run(2048);
        }
    }
    static SpuShadowStatus status() {
        SpuShadowStatus s{};
        spu_shadow_status(&s);
        return s;
    }
    // A voice of samples alternating in sign, which the console's interpolation
    // damps to about 0.4 at pitch 0x1000 while the cubic one keeps it whole,
    // against a voice of constant samples, which both keep.
    static constexpr u32 kNyquistAt = 0x2000, kSteadyAt = 0x1000;

    static void nyquist_and_steady_voices() {
        std::vector<u8> alternating(16, 0xC4);  // samples +16384, -16384, ...
        alternating[0] = 0;
        alternating[1] = 3;  // loop to itself
        put_ram(kNyquistAt, alternating);
        put_ram(kSteadyAt, flat_block(4, 3));
    }

    // The scene of a run: CD audio playing with a changing level, a voice sent to
    // the reverb, which also takes the CD audio, and a noise voice.
    static void cd_reverb_noise_scene() {
        write(kReverbBase, 0x70000 / 8);
        write(0x1F801DFC, 0x6000);  // vLIN
        write(0x1F801DFE, 0x6000);  // vRIN
        write(0x1F801DC4, 0x5000);  // vIIR
        write(0x1F801DD4, 0x30);    // mLSAME
        write(0x1F801DD6, 0x38);    // mRSAME
        write(0x1F801DC6, 0x3000);  // vCOMB1
        write(0x1F801DD8, 0x28);    // mLCOMB1
        write(0x1F801DDA, 0x2C);    // mRCOMB1
        write(0x1F801D84, 0x5000);  // vLOUT
        write(0x1F801D86, 0x5000);  // vROUT
        write(kSpucnt, 0xB485);     // on: noise clocks, reverb writes, CD audio heard and sent to reverb
        write(kMainL, 0x3FFF);
        write(kMainR, 0x3FFF);
        write(kCdVolL, 0x4000);
        write(kCdVolR, 0x3000);
        put_ram(kSteadyAt, flat_block(4, 3));
        put_ram(0x3000, flat_block(0, 3));
        setup_voice(0, kSteadyAt);
        setup_voice(1, 0x3000);
        write(voice_reg(1, 0x0), 0x0800);
        write(voice_reg(1, 0x2), 0x0800);
        write(kEonLo, 1);  // voice 0 to the reverb
        write(kNonLo, 2);  // voice 1 plays the noise
        write(kKonLo, 3);
    }

    // `frames` frames of CD audio from frame `first` of a run on: a tone whose
    // level steps every 4096 frames.
    static void push_cd(u32 first, u32 frames) {
        std::vector<s16> cd(static_cast<size_t>(frames) * 2);
        for (u32 i = 0; i < frames; ++i) {
            const u32 g = first + i;
            const double level = 6000.0 + 4000.0 * ((g / 4096) % 3);
            cd[i * 2] = static_cast<s16>(level * std::sin(g * 0.0628));
            cd[i * 2 + 1] = static_cast<s16>(level * std::cos(g * 0.0471));
        }
        spu_cd_audio_push(cd.data(), static_cast<s32>(frames));
    }
};

struct SwitchCase {
    const char* name;
    const char* env;
    bool setting;
    bool enabled;
};

class ShadowSwitch : public ShadowMix, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ShadowSwitch, EnvironmentOverridesSetting) {
    if (GetParam().env) setenv("PSX_AUDIO_SHADOW", GetParam().env, 1);
    restart(GetParam().setting);
    EXPECT_EQ(status().enabled, GetParam().enabled ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShadowSwitch,
                         ::testing::Values(SwitchCase{"SettingOn", nullptr, true, true},
                                           SwitchCase{"SettingOff", nullptr, false, false},
                                           SwitchCase{"ZeroBeatsSetting", "0", true, false},
                                           SwitchCase{"YesBeatsSetting", "yes", false, true},
                                           SwitchCase{"TrueUpper", "True", false, true},
                                           SwitchCase{"Empty", "", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST_F(ShadowMix, CanonicalUntilFirstVerdictThenActive) {
    steady_voice(0x3FFF);
    const auto canonical = render(4096);
    restart(true);
    steady_voice(0x3FFF);
    EXPECT_EQ(render(4096), canonical);
    EXPECT_EQ(status().active, 0u);
    run_modulated(65536, 0x3FFF, 0x1000);  // the first window: the same shape in both mixes
    const SpuShadowStatus s = status();
    EXPECT_EQ(s.active, 1u);
    EXPECT_GT(s.correlation, 0.99f);
    EXPECT_NEAR(s.level_ratio, 1.0f, 0.02f);
    // Active: the batch is the float mix now, close to but not the canonical one.
    write(voice_reg(0, 0x0), 0x3FFF);
    write(voice_reg(0, 0x2), 0x3FFF);
    const auto shadow = render(64);
    EXPECT_NEAR(shadow[10], canonical[10], 96);
}

// With no voice active the fast path skips the voice stages; the full path
// (forced by the shadow capture) must give the same samples, with the fast
// path's block loops on their baseline steps and on the wider ones, and with
// volumes of -32768 against samples of -32768. The output tap's levels (which
// the wider steps count as they make the frames) are those of the frames.
TEST_F(ShadowMix, FastPathEqualsFullPath) {
    struct Volumes {
        u16 cd_l, cd_r, main;
        bool reverb;  // off: the batches are CD audio alone
    };
    auto play = [](const Volumes& v) {
        if (v.reverb) {
            enable_reverb();
        } else {
            enable(0xB401);  // noise clocks, CD audio
        }
        write(kMainL, v.main);
        write(kMainR, v.main);
        write(kCdVolL, v.cd_l);
        write(kCdVolR, v.cd_r);
        std::vector<s16> cd(3000 * 2);
        for (size_t i = 0; i < cd.size(); ++i) cd[i] = static_cast<s16>(i * 811);
        for (size_t i = 200; i < 240; ++i) cd[i] = -32768;
        for (size_t i = 1000; i < 1300; ++i) cd[i] = static_cast<s16>(i % 600) - 300;  // quiet frames
        for (size_t i = 2000; i < 2100; ++i) cd[i] = 0;                                 // silent frames
        spu_cd_audio_push(cd.data(), 3000);
        audio_taps_reset();
        const auto frames = render(3000);
        AudioTapStats st{};
        audio_taps_snapshot(&st);
        EXPECT_EQ(frames.size(), 6000u);
        expect_tap_levels(st, 0, frames);
        return frames;
    };
    // 0x4000 is a fixed main volume of -32768; 0x8001 a CD volume of -32767.
    for (const Volumes& v : {Volumes{0x6000, 0x2000, 0x3FFF, true}, Volumes{0x8000, 0x7FFF, 0x4000, true},
                             Volumes{0x6000, 0x2000, 0x3FFF, false}, Volumes{0x8000, 0x7FFF, 0x4000, false},
                             Volumes{0x8001, 0x7FFF, 0x3FFF, false}}) {
        restart(true);
        const auto full = play(v);
        EXPECT_EQ(status().active, 0u);
        for (bool wide : {true, false}) {
            spu_mix_allow_avx2_for_tests(wide);
            restart(false);
            EXPECT_EQ(play(v), full) << std::hex << v.cd_l << " " << v.main << (v.reverb ? " reverb" : "")
                                     << (wide ? " wide" : " baseline");
        }
        spu_mix_allow_avx2_for_tests(true);
    }
}

TEST_F(ShadowMix, QuietWindowGivesNoVerdict) {
    restart(true);
    enable();
    run(65536 + 64);
    const SpuShadowStatus s = status();
    EXPECT_EQ(s.active, 0u);
    EXPECT_EQ(s.correlation, 0.0f);
    EXPECT_EQ(s.degrade_count, 0u);
}

// The largest difference between two runs' frames (which must be as many).
s32 max_difference(const std::vector<s16>& a, const std::vector<s16>& b) {
    EXPECT_EQ(a.size(), b.size());
    s32 most = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) most = std::max(most, std::abs(s32{a[i]} - s32{b[i]}));
    return most;
}

s32 peak(const std::vector<s16>& frames) {
    s32 most = 0;
    for (s16 v : frames) most = std::max(most, std::abs(s32{v}));
    return most;
}

// With CD audio, reverb and a noise voice in the scene, the shadow has the
// same content as the canonical mix: every window is a good verdict, and
// once the interpolated voice is keyed off the output is the canonical one
// to the rounding of the last bit.
TEST_F(ShadowMix, CdAudioReverbAndNoiseStayInTheOutput) {
    struct Run {
        std::vector<SpuShadowStatus> windows;
        std::vector<s16> tail;
    };
    auto play = [](bool shadow) {
        restart(shadow);
        cd_reverb_noise_scene();
        Run r;
        for (u32 w = 0; w < 4; ++w) {
            push_cd(w * 65536, 65536);
            run_modulated(65536, 0x2000, 0x0800);
            r.windows.push_back(status());
        }
        write(kKoffLo, 1);
        run(256);
        EXPECT_EQ(voice(0).active, 0);
        // Then full-scale CD audio at half the main volume: with the noise and
        // the reverb the sum clips before the main volume scales it.
        write(kMainL, 0x2000);
        write(kMainR, 0x2000);
        write(kCdVolL, 0x7FFF);
        write(kCdVolR, 0x7FFF);
        std::vector<s16> loud(8192 * 2);
        for (size_t i = 0; i < loud.size(); ++i) loud[i] = (i / 100) % 2 ? -32000 : 32000;
        spu_cd_audio_push(loud.data(), 8192);
        r.tail = render(8192);
        r.windows.push_back(status());
        return r;
    };
    const Run canonical = play(false);
    const Run shadow = play(true);
    for (size_t w = 0; w < shadow.windows.size(); ++w) {
        const SpuShadowStatus& s = shadow.windows[w];
        EXPECT_EQ(s.active, 1u) << "window " << w;
        EXPECT_GE(s.correlation, 0.5f) << "window " << w;
        EXPECT_GE(s.level_ratio, 0.55f) << "window " << w;
        EXPECT_LE(s.level_ratio, 1.6f) << "window " << w;
        EXPECT_EQ(s.degrade_count, 0u) << "window " << w;
    }
    EXPECT_EQ(peak(canonical.tail), 16384);  // clipped: the CD audio, its reverb and the noise are heard
    EXPECT_LE(max_difference(shadow.tail, canonical.tail), 1);
}

// The calibrated gain evens out the voices' level; the CD audio keeps its own.
TEST_F(ShadowMix, CalibratedGainLeavesCdAudioAsItIs) {
    auto play = [](bool shadow) {
        restart(shadow);
        nyquist_and_steady_voices();
        enable(0x8001);
        write(kCdVolL, 0x7FFF);
        write(kCdVolR, 0x7FFF);
        setup_voice(0, kNyquistAt);
        key_on(0);
        // Three windows of a steady level ratio calibrate the gain; the fourth is good.
        run_modulated(4 * 65536, 0x3FFF, 0x1000);
        if (shadow) {
            const SpuShadowStatus s = status();
            EXPECT_NEAR(s.gain, 0.405f, 0.02f);
            EXPECT_EQ(s.active, 1u);
        }
        write(kKoffLo, 1);
        run(64);
        push_cd(0, 4096);
        return render(4096);
    };
    const auto canonical = play(false);
    const auto shadow = play(true);
    EXPECT_GT(peak(canonical), 5000);
    EXPECT_LE(max_difference(shadow, canonical), 1);
}

// A voice the cubic interpolation plays louder than the console's, loud while
// a steady voice is soft and soft while it is loud: the two mixes' levels move
// against each other, and after three such windows the mix degrades.
TEST_F(ShadowMix, VoicesTheShadowDoesNotFollowDegradeOnce) {
    restart(true);
    steady_voice(0x3FFF);
    run_modulated(65536, 0x3FFF, 0x1000);
    ASSERT_EQ(status().active, 1u);
    nyquist_and_steady_voices();
    setup_voice(1, kNyquistAt);
    key_on(1);
    // Each voice in turn for 8192 samples: longer than the verifier's lag search.
    testing::internal::CaptureStderr();
    for (u32 done = 0; done < 4 * 65536; done += 8192) {
        const bool nyquist = (done / 8192) % 2 == 0;
        write(voice_reg(0, 0x0), nyquist ? 0 : 0x2800);
        write(voice_reg(0, 0x2), nyquist ? 0 : 0x2800);
        write(voice_reg(1, 0x0), nyquist ? 0x3FFF : 0);
        write(voice_reg(1, 0x2), nyquist ? 0x3FFF : 0);
        run(8192);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const SpuShadowStatus s = status();
    EXPECT_EQ(s.active, 0u);
    EXPECT_EQ(s.degrade_count, 1u);
    EXPECT_LT(s.correlation, 0.5f);
    EXPECT_NE(std::string(s.reason).find("shadow/canon correlation"), std::string::npos);
    EXPECT_EQ(err.find("[spu_shadow] DEGRADED: reverting to canon SPU mix"), 0u);
    EXPECT_EQ(err.find("DEGRADED", 30), std::string::npos);  // printed once
}

}  // namespace
