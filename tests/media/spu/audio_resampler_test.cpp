// The host-audio resampler: creation checks, ring behaviour and the drift
// controller against a simulated device clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "media/audio_resampler.h"

namespace {

AudioResamplerConfig shell_config() {
    AudioResamplerConfig c;
    audio_resampler_defaults(&c);
    c.input_rate = 44100;
    c.output_rate = 44100;
    return c;
}

struct Resampler {
    AudioResampler r{};
    explicit Resampler(const AudioResamplerConfig& c) { EXPECT_EQ(audio_resampler_create(&r, &c), 0); }
    ~Resampler() { audio_resampler_destroy(&r); }
    void push_constant(u32 frames, s16 value) {
        std::vector<s16> buf(static_cast<size_t>(frames) * 2, value);
        audio_resampler_push(&r, buf.data(), frames);
    }
    std::vector<s16> pull(u32 frames) {
        std::vector<s16> out(static_cast<size_t>(frames) * 2);
        audio_resampler_pull(&r, out.data(), frames);
        return out;
    }
};

struct CreateCase {
    const char* name;
    void (*edit)(AudioResamplerConfig&);
    int expected;
};

class ResamplerCreate : public ::testing::TestWithParam<CreateCase> {};

TEST_P(ResamplerCreate, ChecksConfig) {
    AudioResamplerConfig c = shell_config();
    GetParam().edit(c);
    AudioResampler r{};
    EXPECT_EQ(audio_resampler_create(&r, &c), GetParam().expected);
    audio_resampler_destroy(&r);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResamplerCreate,
    ::testing::Values(CreateCase{"Defaults", [](AudioResamplerConfig&) {}, 0},
                      CreateCase{"ThreeChannels", [](AudioResamplerConfig& c) { c.channels = 3; }, 2},
                      CreateCase{"OddTaps", [](AudioResamplerConfig& c) { c.taps = 31; }, 3},
                      CreateCase{"TwoTaps", [](AudioResamplerConfig& c) { c.taps = 2; }, 3},
                      CreateCase{"EightPhases", [](AudioResamplerConfig& c) { c.phases = 8; }, 4},
                      CreateCase{"ZeroOutputRate", [](AudioResamplerConfig& c) { c.output_rate = 0; }, 5}),
    [](const auto& info) { return info.param.name; });

TEST(ResamplerBasics, NullArgumentsAndDefaults) {
    AudioResamplerConfig c;
    audio_resampler_defaults(&c);
    EXPECT_EQ(c.taps, 32);
    EXPECT_EQ(c.phases, 512);
    EXPECT_EQ(c.input_rate, 48000);
    EXPECT_EQ(c.target_latency_ms, 180);
    EXPECT_EQ(audio_resampler_create(nullptr, &c), 1);
    AudioResampler r{};
    EXPECT_EQ(audio_resampler_create(&r, nullptr), 1);
}

TEST(ResamplerBasics, SilentBeforePrimingWithoutUnderruns) {
    Resampler rs(shell_config());
    rs.push_constant(44100 / 10, 10000);  // 100 ms, below the 180 ms target
    const auto out = rs.pull(1024);
    for (s16 s : out) EXPECT_EQ(s, 0);
    EXPECT_EQ(rs.r.stats.underrun_frames, 0u);
    EXPECT_EQ(rs.r.primed, 0);
}

TEST(ResamplerBasics, DcPassesAtUnityAfterFadeIn) {
    Resampler rs(shell_config());
    rs.push_constant(44100 / 5, 10000);  // 200 ms
    rs.pull(256);                        // primes; 3 ms fade-in is 132 frames
    const auto out = rs.pull(256);
    for (s16 s : out) EXPECT_NEAR(s, 10000, 1);
    EXPECT_EQ(rs.r.stats.underrun_frames, 0u);
}

TEST(ResamplerBasics, UnderrunFadesOutAndCounts) {
    Resampler rs(shell_config());
    rs.push_constant(44100 / 5, 10000);
    rs.pull(8820 - 100);  // nearly everything
    const auto out = rs.pull(400);
    EXPECT_GT(rs.r.stats.underrun_frames, 0u);
    EXPECT_EQ(out[399 * 2], 0);  // faded to silence, held
}

TEST(ResamplerBasics, FullRingDropsOneOldFramePerNewFrame) {
    Resampler rs(shell_config());
    // max(180 ms target + 40, 280 ms largest latency) = 280 ms of 44.1 kHz
    // (12348 frames) + 32 taps + 2.
    EXPECT_EQ(rs.r.capacity, 12382);
    // The read position starts at half - 1 = 15 and the ring is full once
    // write - read reaches capacity - 1 = 12381: writes 0 to 12395 fit, the
    // 12397th frame drops the oldest.
    rs.push_constant(12396, 1);
    EXPECT_EQ(rs.r.stats.overflow_drops, 0u);
    rs.push_constant(10, 1);
    EXPECT_EQ(rs.r.stats.overflow_drops, 10u);
    EXPECT_EQ(rs.r.stats.frames_pushed, 12406u);
}

TEST(ResamplerController, DeadBandGivesNoError) {
    Resampler rs(shell_config());
    rs.r.write_pos = static_cast<u64>(180.5 * 44.1) + 15;  // 0.5 ms above target
    rs.pull(441);
    EXPECT_EQ(rs.r.filtered_error, 0.0);
    EXPECT_EQ(rs.r.correction, 0.0);
}

TEST(ResamplerController, CorrectionSlewsTowardsLimit) {
    // Fill held at 270 ms, 50% above target: the wanted correction 0.01 is
    // limited to 0.005 and approached by at most 0.0075 per second.
    Resampler rs(shell_config());
    double last = 0;
    for (int i = 0; i < 200; ++i) {
        rs.r.write_pos = static_cast<u64>(rs.r.read_pos + 270.0 * 44.1);
        rs.pull(441);  // 10 ms
        EXPECT_LE(rs.r.correction - last, 0.0075 * 0.010 + 1e-12);
        EXPECT_LE(rs.r.correction, 0.005);
        last = rs.r.correction;
        if (i == 99) EXPECT_LT(rs.r.correction, 0.0075 * 1.0 + 1e-9);
    }
    EXPECT_DOUBLE_EQ(rs.r.correction, 0.005);
    EXPECT_DOUBLE_EQ(rs.r.stats.correction, 0.005);
    EXPECT_NEAR(rs.r.step, 1.005, 1e-12);
}

// A producer at 44,100 x (1 + drift) frames per second (735-frame batches at
// 60 Hz of its own clock) against a device pulling 1024 frames at 44,100 Hz.
struct DriftResult {
    std::vector<double> fill_per_second;  // mean fill at pulls, per second
    double max_abs_correction = 0;
    double final_correction = 0;
    double min_fill = 1e9, max_fill = 0;
    u64 underruns = 0, drops = 0;
};

DriftResult simulate(double drift, double seconds) {
    Resampler rs(shell_config());
    DriftResult res;
    std::vector<s16> batch(735 * 2);
    std::vector<s16> out(1024 * 2);
    const double push_period = 1.0 / 60.0 / (1.0 + drift);
    const double pull_period = 1024.0 / 44100.0;
    double next_push = 0, next_pull = 0;
    u32 n = 0;
    double sum = 0;
    int second = 0;
    u64 underruns_at_prime = 0, drops_at_prime = 0;
    bool primed = false;
    u32 tick = 0;
    while (next_pull < seconds) {
        if (next_push <= next_pull) {
            for (size_t i = 0; i < batch.size(); ++i) batch[i] = static_cast<s16>((tick + i) * 97);
            ++tick;
            audio_resampler_push(&rs.r, batch.data(), 735);
            next_push += push_period;
            continue;
        }
        audio_resampler_pull(&rs.r, out.data(), 1024);
        next_pull += pull_period;
        if (!primed && rs.r.primed) {
            primed = true;
            underruns_at_prime = rs.r.stats.underrun_frames;
            drops_at_prime = rs.r.stats.overflow_drops;
        }
        if (!primed) continue;
        const double fill = rs.r.stats.fill_ms;
        res.min_fill = std::min(res.min_fill, fill);
        res.max_fill = std::max(res.max_fill, fill);
        res.max_abs_correction = std::max(res.max_abs_correction, std::fabs(rs.r.correction));
        sum += fill;
        ++n;
        if (static_cast<int>(next_pull) > second) {
            res.fill_per_second.push_back(sum / n);
            sum = 0;
            n = 0;
            second = static_cast<int>(next_pull);
        }
    }
    res.final_correction = rs.r.correction;
    res.underruns = rs.r.stats.underrun_frames - underruns_at_prime;
    res.drops = rs.r.stats.overflow_drops - drops_at_prime;
    return res;
}

class ResamplerDrift : public ::testing::TestWithParam<double> {};

TEST_P(ResamplerDrift, QuarterPercentSettlesWithinAnEighthOfTarget) {
    const DriftResult r = simulate(GetParam(), 30);
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_EQ(r.drops, 0u);
    ASSERT_GT(r.fill_per_second.size(), 25u);
    // Proportional control settles where gain x error equals the drift: an
    // error of 0.0025 / 0.02 = 12.5% of the target, approached from inside.
    for (size_t s = 1; s < r.fill_per_second.size(); ++s)
        EXPECT_NEAR(r.fill_per_second[s], 180.0, 180.0 * 0.125 + 0.1) << "second " << s;
    const double settled = r.fill_per_second.back();
    EXPECT_GT(std::fabs(settled - 180.0), 180.0 * 0.10);  // it does move toward the equilibrium
    EXPECT_LE(r.max_abs_correction, 0.005);
}

INSTANTIATE_TEST_SUITE_P(Drifts, ResamplerDrift, ::testing::Values(0.0025, -0.0025),
                         [](const auto& info) { return info.param > 0 ? "Fast" : "Slow"; });

class ResamplerSaturation : public ::testing::TestWithParam<double> {};

TEST_P(ResamplerSaturation, HalfPercentSaturatesCorrectionAndBoundsFill) {
    const DriftResult r = simulate(GetParam(), 40);
    EXPECT_EQ(r.underruns, 0u);
    EXPECT_EQ(r.drops, 0u);
    EXPECT_LE(r.max_abs_correction, 0.005 + 1e-12);
    EXPECT_NEAR(std::fabs(r.final_correction), 0.005, 0.0002);
    EXPECT_EQ(r.final_correction > 0, GetParam() > 0);
    // The mean fill stays about where 0.02 x error meets the limit, 25% off
    // target (the push batches bias the saturated mean by about 1 ms).
    for (size_t s = 1; s < r.fill_per_second.size(); ++s) {
        EXPECT_GE(r.fill_per_second[s], 135.0 - 2.5) << "second " << s;
        EXPECT_LE(r.fill_per_second[s], 225.0 + 2.5) << "second " << s;
    }
    // Single pulls see the 735-frame push batches on top (16.7 ms).
    EXPECT_GE(r.min_fill, 135.0 - 17.0);
    EXPECT_LE(r.max_fill, 225.0 + 17.0);
}

INSTANTIATE_TEST_SUITE_P(Drifts, ResamplerSaturation, ::testing::Values(0.005, -0.005),
                         [](const auto& info) { return info.param > 0 ? "Fast" : "Slow"; });

}  // namespace
