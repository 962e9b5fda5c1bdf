// The voice engine: ADPCM decoding, interpolation, envelope, pitch, sweeps,
// loop flags and key on/off.
#include "media/spu_diag.h"
#include "spu_fixture.h"

using namespace spu_test;
using namespace spu_detail;

namespace {

// One block to decode: `header` becomes byte 0 and `data` is laid in from byte 2. Each data byte
// carries two samples, low nibble first, so 0x21 at shift 0 gives 1 << 12 = 4096 and then 2 << 12
// = 8192.
struct DecodeCase {
    const char* name;
    u8 header;
    std::vector<u8> data;
    s16 expected[4];
};

class AdpcmDecode : public SpuTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(AdpcmDecode, FirstSamplesOfBlock) {
    const DecodeCase& c = GetParam();
    std::vector<u8> b = block(c.header, 0);
    // The copy starts at offset 2 so that the header and the flag byte made by `block` survive;
    // the flag stays 0, so the block neither ends nor loops the voice.
    std::copy(c.data.begin(), c.data.end(), b.begin() + 2);
    put_ram(0x1000, b);
    enable();
    setup_voice(0, 0x1000);
    key_on(0);
    // One output sample is enough: the first fetch decodes the block, and `samples` can then be
    // read directly without interpolation, envelope or volume in the way.
    run(1);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(voice(0).samples[i], c.expected[i]) << "sample " << i;
}

// The filter rows pin rounding and clamping. Filter 2's fourth sample is (9897 * 115 - 7360 * 52 +
// 32) >> 6 = 11804; without the 32 it would be 11803. Filter 3's last is (-11532 + 32) >> 6 =
// -180, where a division would give -179. In the filter 4 row the clamped 32767 is what feeds the
// history: 32767 * 62 / 64 gives the final 31743.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AdpcmDecode,
    ::testing::Values(DecodeCase{"Filter0Shift0LowNibbleFirst", 0x00, {0x21}, {4096, 8192, 0, 0}},
                      DecodeCase{"Shift12NegativeNibble", 0x0C, {0xF7}, {7, -1, 0, 0}},
                      DecodeCase{"Shift15CountsAs12", 0x0F, {0x07}, {7, 0, 0, 0}},
                      DecodeCase{"Filter1Decays", 0x10, {0x01}, {4096, 3840, 3600, 3375}},
                      DecodeCase{"Filter2UsesBothHistories", 0x20, {0x01}, {4096, 7360, 9897, 11804}},
                      DecodeCase{"HeaderAbove4FUsesFilter0", 0x50, {0x01}, {4096, 0, 0, 0}},
                      DecodeCase{"Filter4ClampsAtMax", 0x40, {0x77}, {28672, 32767, 32767, 31743}},
                      DecodeCase{"Filter3Shift8Negative", 0x38, {0x9F}, {-16, -136, -194, -180}}),
    [](const auto& info) { return info.param.name; });

// The interpolator reads four samples ending at `position`. `tail` holds the three samples before
// samples[0], oldest first, so positions 0 to 2 reach back into it. Bits 4 to 11 of `counter`
// select the weights: 0xFF0 gives index 255.
struct InterpCase {
    const char* name;
    s16 tail[3];
    s16 first[4];  // samples[0..3], the rest 0
    s32 position;
    u32 counter;
    s32 expected;
};

class GaussInterpolation : public ::testing::TestWithParam<InterpCase> {};

TEST_P(GaussInterpolation, ShiftsEachProductThenSums) {
    const InterpCase& c = GetParam();
    // Value initialisation zeroes the samples beyond the four copied in. The interpolator runs on
    // this bare voice, with no engine set up.
    SpuVoice v{};
    std::copy(c.tail, c.tail + 3, v.tail);
    std::copy(c.first, c.first + 4, v.samples);
    v.position = c.position;
    v.counter = c.counter;
    EXPECT_EQ(voice_interpolate(v), c.expected);
}

// Index 0 in numbers: 146 + 1401 + 445 - 1 = 1991. The shift rounds down, so the weight of -1
// still contributes -1 for any positive sample, which is also why the first row expects -1 and not
// 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, GaussInterpolation,
    ::testing::Values(
        // Right after key on the tail is zero: only g[0] = -1 weighs the sample.
        InterpCase{"PositionZeroZeroTail", {0, 0, 0}, {16384, 0, 0, 0}, 0, 0, -1},
        // i = 0: weights 4807, 22963, 4871, -1 from oldest to newest; each
        // product is shifted before the sum (summing first would give 1994).
        InterpCase{"IndexZeroDistinctSamples", {0, 0, 0}, {1000, 2000, 3000, 4000}, 3, 0, 1991},
        // i = 255: weights -1, 4871, 22963, 4807.
        InterpCase{"Index255", {0, 0, 0}, {1000, 2000, 3000, 4000}, 3, 0xFF0, 2984},
        // Bits 12 and up of the counter do not select the weights.
        InterpCase{"CounterAboveOneSample", {0, 0, 0}, {1000, 2000, 3000, 4000}, 3, 0x1FF0, 2984},
        // Position 1 reads tail[1], tail[2] and samples[0..1].
        InterpCase{"TailAtPositionOne", {1000, 2000, 3000}, {4000, 5000, 0, 0}, 1, 0, 2988}),
    [](const auto& info) { return info.param.name; });

// `levels` sets how many steps run, one entry for each, and `final_phase` is compared only after
// the last of them. A phase change expected halfway therefore needs a row that stops there.
struct EnvelopeCase {
    const char* name;
    u16 adsr_lo, adsr_hi;
    u8 phase;
    s16 level;
    std::vector<s16> levels;  // after each step
    u8 final_phase;
};

class Envelope : public ::testing::TestWithParam<EnvelopeCase> {};

TEST_P(Envelope, StepsLevel) {
    const EnvelopeCase& c = GetParam();
    // Registers other than the two ADSR words stay zero, so a row's outcome rests on its own two
    // values, the phase and the level.
    u16 regs[8] = {};
    regs[V_ADSR_LO] = c.adsr_lo;
    regs[V_ADSR_HI] = c.adsr_hi;
    SpuVoice v{};
    v.phase = c.phase;
    v.level = c.level;
    std::vector<s16> got;
    for (size_t i = 0; i < c.levels.size(); ++i) {
        voice_envelope_step(v, regs);
        got.push_back(v.level);
    }
    EXPECT_EQ(got, c.levels);
    EXPECT_EQ(v.phase, c.final_phase);
}

// Rate 0 adds 7 << 11 = 14336 a step, or takes away 8 << 11 = 16384. An exponential decrease
// scales its step by the level and rounds down: 32767 loses 16384, then 16383 loses 8192. Attack
// leaves for decay on the step that starts at 0x7FFF, while decay leaves as soon as its step ends
// below the sustain level: nibble 0 means 0x800, so 4095 stays and 2047 moves on. An equal level
// does not leave.
INSTANTIATE_TEST_SUITE_P(
    Cases, Envelope,
    ::testing::Values(
        EnvelopeCase{"AttackRate0CarriesTo7FFF", 0x00FF, 0, PHASE_ATTACK, 0, {14336, 28672, 32767}, PHASE_ATTACK},
        EnvelopeCase{"AttackAtTopDecaysSameSample", 0x0000, 0, PHASE_ATTACK, 0x7FFF, {16383}, PHASE_DECAY},
        EnvelopeCase{"AttackRate47StepsBy4", 0x2F00, 0, PHASE_ATTACK, 0, {4, 8, 12}, PHASE_ATTACK},
        EnvelopeCase{"AttackRate48EveryOtherSample", 0x3000, 0, PHASE_ATTACK, 0, {0, 7, 7, 14}, PHASE_ATTACK},
        EnvelopeCase{"AttackExpRate0QuarterStepAbove6000", 0x8000, 0, PHASE_ATTACK, 0x6000, {28160, 31744, 32767},
                     PHASE_ATTACK},
        EnvelopeCase{"AttackExpRate40HalfStepHalfRate", 0xA800, 0, PHASE_ATTACK, 0x6000, {0x6000, 0x6007, 0x6007},
                     PHASE_ATTACK},
        EnvelopeCase{"AttackRate127NeverSteps", 0x7F00, 0, PHASE_ATTACK, 100, {100, 100}, PHASE_ATTACK},
        EnvelopeCase{"DecayExponentialToSustainBelowLevel", 0x0000, 0, PHASE_DECAY, 0x7FFF, {16383, 8191, 4095, 2047},
                     PHASE_SUSTAIN},
        EnvelopeCase{"DecayStaysAtEqualLevel", 0x00F1, 0, PHASE_DECAY, 0x1000, {0x1000}, PHASE_DECAY},
        EnvelopeCase{"SustainIncreaseClampsAtTop", 0, 0x0000, PHASE_SUSTAIN, 0x7000, {32767, 32767}, PHASE_SUSTAIN},
        EnvelopeCase{"SustainDecreaseClampsAtZero", 0, 0x4000, PHASE_SUSTAIN, 10000, {0, 0}, PHASE_SUSTAIN},
        EnvelopeCase{"ReleaseLinear", 0, 0x0000, PHASE_RELEASE, 0x7FFF, {16383, 0}, PHASE_RELEASE},
        EnvelopeCase{"ReleaseExponential", 0, 0x0020, PHASE_RELEASE, 0x7FFF, {16383, 8191}, PHASE_RELEASE},
        EnvelopeCase{"Release124NeverSteps", 0, 0x001F, PHASE_RELEASE, 500, {500, 500}, PHASE_RELEASE}),
    [](const auto& info) { return info.param.name; });

// A register with bit 15 set sweeps: 0x4000 makes it exponential, 0x2000 makes it fall and 0x1000
// inverts the sign. Without bit 15 the sweep level must stay as it was.
struct SweepCase {
    const char* name;
    u16 reg;
    s16 level;
    std::vector<s16> levels;
};

class VolumeSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(VolumeSweep, StepsLevel) {
    const SweepCase& c = GetParam();
    SpuVolumeSweep s{};
    s.level[0] = c.level;
    std::vector<s16> got;
    for (size_t i = 0; i < c.levels.size(); ++i) {
        sweep_step(s, 0, c.reg);
        got.push_back(s.level[0]);
    }
    EXPECT_EQ(got, c.levels);
}

// Inversion works on the magnitude and puts the sign back afterwards: -0x7FFF under 0xB000 goes
// 32767 - 16384 = 16383, stored as -16383. The next step would pass zero and is held there, so a
// falling sweep does not change sign.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeSweep,
    ::testing::Values(SweepCase{"LinearIncrease", 0x8000, 0, {14336, 28672, 32767}},
                      SweepCase{"LinearDecrease", 0xA000, 0x7FFF, {16383, 0, 0}},
                      SweepCase{"InvertedPhaseStoresNegative", 0x9000, 0, {-14336, -28672, -32767}},
                      SweepCase{"InvertedDecreaseStepsMagnitude", 0xB000, -0x7FFF, {-16383, 0}},
                      SweepCase{"ExponentialDecrease", 0xE000, 0x7FFF, {16383, 8191}},
                      SweepCase{"FixedRegisterDoesNotSweep", 0x3FFF, 1234, {1234}}),
    [](const auto& info) { return info.param.name; });

// The counter gains the low 14 bits of the pitch, and each 0x1000 in it is worth one sample.
// 0x2800 thus moves two samples and leaves 0x800. The steps build on one another, so their order
// matters.
TEST(PitchStep, AdvancesByWholeSamplesAndCarriesRemainder) {
    SpuVoice v{};
    v.position = 0;
    voice_pitch_step(v, 0x1000);
    EXPECT_EQ(v.position, 1);
    voice_pitch_step(v, 0x4000);  // bits 0..13 zero
    EXPECT_EQ(v.position, 1);
    EXPECT_EQ(v.counter, 0u);
    voice_pitch_step(v, 0x2800);
    EXPECT_EQ(v.position, 3);
    EXPECT_EQ(v.counter, 0x800u);
    // A block has 28 samples, so 27 is the last one and 28 asks for the next block. 0x800 + 0x3800
    // is worth four samples; the three not taken stay in the counter for the new block.
    v.position = 27;
    voice_pitch_step(v, 0x3800);  // counter 0x4000: one step to 28, the rest carries
    EXPECT_EQ(v.position, 28);
    EXPECT_EQ(v.counter, 0x3000u);
}

class VoiceFlow : public SpuTest {};

// Returns the recorded events in a vector cut to the count copied, so tests can compare its size.
// At most 64 are taken, far above the two that these tests expect.
std::vector<SpuEvent> events() {
    std::vector<SpuEvent> ev(64);
    // The copy runs while the vector still has its 64 entries, because the argument is evaluated
    // before the resize; only then is it shortened.
    ev.resize(spu_events_copy(ev.data(), 64));
    return ev;
}

// Two blocks of 28 samples at one sample per output: 28 outputs use up the first, the 29th fetches
// the second, and 28 more bring the voice back to the first. The flat values 4096 and 8192 tell
// which block is loaded.
TEST_F(VoiceFlow, EndRepeatLoopsToRepeatAddress) {
    std::vector<u8> data = flat_block(1, 4);  // loop start
    std::vector<u8> second = flat_block(2, 3);  // end + repeat
    data.insert(data.end(), second.begin(), second.end());
    put_ram(0x2000, data);
    enable();
    setup_voice(0, 0x2000);
    // Clearing the repeat register first means the 0x2000 / 8 read back later can only have come
    // from the block's flag.
    write(voice_reg(0, 0xE), 0);  // the loop-start flag sets the repeat address
    key_on(0);
    run(28);
    EXPECT_EQ(read(voice_reg(0, 0xE)), 0x2000u / 8);
    run(1);  // fetches the end block
    EXPECT_EQ(voice(0).samples[0], 2 * 4096);
    // The end flag sets the voice's bit at the fetch of the end block, before its 28 samples have
    // played.
    EXPECT_EQ(read(kEndxLo), 1u);
    run(28);  // back at the loop start
    EXPECT_TRUE(voice(0).active);
    EXPECT_EQ(voice(0).samples[0], 4096);
    // The address points past the block just fetched: 0x2000 plus 16 bytes.
    EXPECT_EQ(voice(0).address, 0x2010u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].kind, EV_KEYON);
    EXPECT_EQ(ev[0].addr, 0x2000u);
    EXPECT_EQ(ev[1].kind, EV_END_LOOP);
    // The loop event carries the address jumped to, not that of the end block at 0x2010.
    EXPECT_EQ(ev[1].addr, 0x2000u);
}

TEST_F(VoiceFlow, EndWithoutRepeatStopsAtNextFetch) {
    put_ram(0x3000, flat_block(3, 1));
    enable();
    setup_voice(0, 0x3000);
    key_on(0);
    run(1);
    EXPECT_EQ(read(kEndxLo), 1u);  // set when the end block is fetched
    // With the sample above this makes 28, the whole end block. The voice has to remain active up
    // to here.
    run(27);
    EXPECT_TRUE(voice(0).active);
    const auto out = render(1);  // next fetch: release at level 0, silent
    EXPECT_FALSE(voice(0).active);
    EXPECT_EQ(out[0], 0);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].kind, EV_END_STOP);
}

TEST_F(VoiceFlow, SampleIndexAbove31PlaysSilenceAndStops) {
    put_ram(0x3000, flat_block(3, 0));
    enable();
    setup_voice(0, 0x3000);
    key_on(0);
    // Set after `key_on` and before the first sample, so the index is already out of range when
    // the first block is handled.
    voice(0).sample_index = 40;
    const auto first = render(28);
    for (s16 s : first) EXPECT_EQ(s, 0);
    // The block's flags are 0, so the end bit here is due to the index alone.
    EXPECT_EQ(read(kEndxLo), 1u);
    run(1);
    EXPECT_FALSE(voice(0).active);
}

// Sample 1 has two non-zero inputs: 16384 * 4871 >> 15 = 2435, and -1 from the newest, giving
// 2434. Sample 2 adds 11481 for 13915, and sample 3 adds 2403 for 16318.
TEST_F(VoiceFlow, KeyOnOutputsAreBitExact) {
    // Flat block of 16384 at pitch 0x1000, voice and main volume 0x3FFF.
    put_ram(0x1000, flat_block(4, 0));
    enable();
    setup_voice(0, 0x1000);
    key_on(0);
    const auto out = render(6);
    // sample 0: level 0; 1: interp 2434 at level 14336; 2: interp 13915 at
    // 28672; 3..: 16318 at 32767 (each weight's product is shifted on its
    // own, so the flat 16384 loses a unit per weight). Each goes through
    // (x * 0x7FFE) >> 15 twice.
    auto chain = [](s32 interp, s32 level) {
        // The level is the one left by the previous sample's envelope step, hence 0 for sample 0.
        // The order and the separate shifts matter: 16318 at 32767 becomes 16317, then 16316 after
        // the voice volume and 16315 after the main volume.
        const s32 voice_out = (interp * level) >> 15;
        const s32 dry = (voice_out * 0x7FFE) >> 15;
        return (dry * 0x7FFE) >> 15;
    };
    const s32 expected[6] = {0, chain(2434, 14336), chain(13915, 28672), chain(16318, 32767), chain(16318, 32767),
                             chain(16318, 32767)};
    // Output is interleaved, left at 2i and right at 2i + 1; equal volumes make both sides the
    // same.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(out[i * 2], expected[i]) << "sample " << i;
        EXPECT_EQ(out[i * 2 + 1], expected[i]) << "sample " << i;
    }
}

TEST_F(VoiceFlow, KeyOffReleasesAndEndsVoice) {
    put_ram(0x1000, flat_block(4, 2));
    enable();
    setup_voice(0, 0x1000);
    key_on(0);
    // Ten samples take the attack to 32767 and stay inside the first block, so no loop or end
    // event can join the list checked below.
    run(10);
    write(kKoffLo, 1);
    // The phase changes on the register write itself, before another sample is rendered.
    EXPECT_EQ(voice(0).phase, PHASE_RELEASE);
    run(1);
    EXPECT_EQ(read(voice_reg(0, 0xC)), 16383u);  // the live level, not the register
    // The second release step takes 16383 down to 0, which ends the voice. That adds no event of
    // its own: key on and key off are the only two.
    run(1);
    EXPECT_FALSE(voice(0).active);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].kind, EV_KEYOFF);
}

// The level shifts left each sample and takes in a 1 until bit 10 is set. Eleven samples give
// 0x7FF, and the twelfth takes in a 0: 0xFFE. Sample 3 shows how small the output is: 7 becomes 6,
// 5 and then 4 through the three shifts.
TEST_F(VoiceFlow, NoiseReplacesSamplesAndFollowsLfsr) {
    put_ram(0x1000, flat_block(4, 2));
    enable(0x8000 | (15 << 10));  // noise shift 15: the level shifts every sample
    setup_voice(0, 0x1000);
    write(kNonLo, 1);
    key_on(0);
    const auto out = render(12);
    // Noise levels after each sample: 1, 3, 7, ..., 0x7FF, then bit 10 feeds back.
    EXPECT_EQ(spu_detail::g_spu.p.noise_level, 0xFFE);
    // Sample 3 plays the level left by sample 2 (7) at envelope 32767.
    const s32 voice_out = (7 * 32767) >> 15;
    EXPECT_EQ(out[3 * 2], (((voice_out * 0x7FFE) >> 15) * 0x7FFE) >> 15);
}

TEST_F(VoiceFlow, SweepLevelIsReadBack) {
    put_ram(0x1000, flat_block(4, 2));
    enable();
    setup_voice(0, 0x1000);
    write(voice_reg(0, 0x0), 0);       // fixed 0: the sweep starts from level 0
    write(voice_reg(0, 0x0), 0x8000);  // linear increase rate 0
    key_on(0);
    run(2);
    // Two steps of 14336. Once a sweep runs, the register reads back as the live level and not as
    // the 0x8000 written.
    EXPECT_EQ(read(voice_reg(0, 0x0)), 28672u);
    EXPECT_EQ(read(0x1F801E00), 28672u);
    EXPECT_EQ(read(0x1F801E02), 0x7FFEu);  // right side fixed: register doubled
}

TEST_F(VoiceFlow, PitchModulationIsStoredOnly) {
    put_ram(0x1000, flat_block(4, 2));
    enable();
    setup_voice(0, 0x1000);
    setup_voice(1, 0x1000);
    key_on(0);
    const auto plain = render(40);
    // The whole setup is repeated from a fresh start, sound RAM included, so that the modulation
    // write is the only difference between the two renders.
    spu_init();
    spu_render();
    put_ram(0x1000, flat_block(4, 2));
    enable();
    setup_voice(0, 0x1000);
    setup_voice(1, 0x1000);
    write(0x1F801D90, 0x0002);
    key_on(0);
    EXPECT_EQ(render(40), plain);
    EXPECT_EQ(read(0x1F801D90), 2u);
}

}  // namespace
