// The audio pump on both paths (null backend) and the SDL2 device with SDL's
// dummy driver.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "config/env_switch.h"
#include "media/audio_output.h"
#include "media/audio_taps.h"
#include "platform/host_audio.h"
#include "shell/osd/osd.h"
#include "spu_fixture.h"

using namespace spu_test;

namespace {

// Both shifts in kOut round down: 20000 * 32767 >> 15 is 19999, and 19999 * 32766 >> 15 is 19997.
constexpr s16 kCdValue = 20000;
// 20000 through CD volume 0x7FFF and main volume 0x3FFF.
constexpr s16 kOut = ((20000 * 0x7FFF >> 15) * 0x7FFE) >> 15;

// Drives the path from the SPU through audio_pump to the output stream: start opens the output,
// produce makes frames due, the test pumps, and drain_stream or events_of shows what came out.
// Output, taps and environment cache are shared by the whole process, so both SetUp and TearDown
// reset the output and the cache.
class AudioPump : public SpuTest {
protected:
    void SetUp() override {
        SpuTest::SetUp();
        audio_output_reset();
        audio_taps_reset();
        unsetenv("KELVANE_AUDIO_LEGACY");
        // Must follow the unsetenv, or a value cached by an earlier test would still select the
        // legacy path.
        env_cache_reset();
        enable(0x8001);
        write(kCdVolL, 0x7FFF);
        write(kCdVolR, 0x7FFF);
    }
    void TearDown() override {
        audio_output_reset();
        unsetenv("KELVANE_AUDIO_LEGACY");
        env_cache_reset();
        SpuTest::TearDown();
    }

    // Only ever sets the variable; start(false) relies on SetUp having removed it. The cache is
    // reset between setenv and startup so that startup sees the new value.
    static void start(bool legacy, double target_ms = 180) {
        if (legacy) setenv("KELVANE_AUDIO_LEGACY", "1", 1);
        env_cache_reset();
        ASSERT_NE(audio_output_startup(44100, target_ms, true), 0u);
    }

    // Lets the SPU render `frames` frames of constant CD audio (not yet pumped).
    static void produce(u32 frames) {
        std::vector<s16> cd(static_cast<size_t>(frames) * 2, kCdValue);
        spu_cd_audio_push(cd.data(), static_cast<s32>(frames));
        // Moves the clock by exactly the time of the pushed frames, so that as many frames fall
        // due as there is CD audio for.
        g_cycle += static_cast<u64>(frames) * SPU_CYCLES_PER_SAMPLE;
    }

    // Empties the stream into interleaved samples. A frame is 4 bytes, so 2000 queued frames are
    // 8000 bytes and 4000 samples, with the left sample of frame n at index n * 2.
    static std::vector<s16> drain_stream() {
        HostAudioStream* s = audio_output_stream();
        const int bytes = host_audio_get_stream_queued(s);
        std::vector<s16> out(static_cast<size_t>(bytes) / 2);
        host_audio_null_consume(s, out.data(), bytes);
        return out;
    }

    // Returns the recorded events of one kind, oldest first, so back() is the latest. Reading does
    // not clear the ring: counts add up over all pumps of a test.
    static std::vector<AudioEvent> events_of(u16 kind) {
        std::vector<AudioEvent> all(4096);
        all.resize(audio_events_copy(all.data(), 4096));
        std::vector<AudioEvent> out;
        for (const AudioEvent& e : all)
            if (e.kind == kind) out.push_back(e);
        return out;
    }
};

struct LegacyCase {
    const char* name;
    const char* value;  // nullptr: unset
    bool legacy;
};

class LegacySwitch : public ::testing::TestWithParam<LegacyCase> {};

TEST_P(LegacySwitch, Parses) {
    if (GetParam().value)
        setenv("KELVANE_AUDIO_LEGACY", GetParam().value, 1);
    else
        unsetenv("KELVANE_AUDIO_LEGACY");
    // Without this the mode cached for the previous case could be returned again.
    env_cache_reset();
    EXPECT_EQ(audio_legacy_mode(), GetParam().legacy);
    unsetenv("KELVANE_AUDIO_LEGACY");
    env_cache_reset();
}

INSTANTIATE_TEST_SUITE_P(Values, LegacySwitch,
                         ::testing::Values(LegacyCase{"Unset", nullptr, false}, LegacyCase{"Empty", "", false},
                                           LegacyCase{"Zero", "0", false}, LegacyCase{"One", "1", true},
                                           LegacyCase{"Yes", "yes", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(AudioPump, LegacySkipsAbove200MsQueued) {
    start(true);
    // At 44100 frames of 4 bytes per second, 200 ms are 35280 bytes. This is one byte more, which
    // must skip; exactly 35280 below must not.
    std::vector<u8> filler(35281, 0);
    audio_stream_put(1, filler.data(), 35281);
    produce(100);
    audio_pump(false);
    EXPECT_EQ(audio_stream_queued(), 35281);
    ASSERT_EQ(events_of(AUDIO_EV_SKIP).size(), 1u);
    EXPECT_EQ(events_of(AUDIO_EV_SKIP)[0].a, 35281);

    audio_stream_clear();
    audio_stream_put(1, filler.data(), 35280);
    produce(100);
    audio_pump(false);
    // Only this pump's 100 frames, 400 bytes, are added: those of the skipped pump are not made up
    // for later.
    EXPECT_EQ(audio_stream_queued(), 35280 + 400);
    const auto renders = events_of(AUDIO_EV_RENDER);
    ASSERT_FALSE(renders.empty());
    EXPECT_EQ(renders.back().a, 100);
    EXPECT_EQ(renders.back().b, 35280u);
}

TEST_F(AudioPump, LegacyUnderrunAfterDataWasPut) {
    start(true);
    produce(50);
    audio_pump(false);
    drain_stream();
    produce(50);
    audio_pump(false);
    // The first pump also met an empty stream but is not counted, because nothing had been put
    // before it.
    ASSERT_EQ(events_of(AUDIO_EV_UNDERRUN).size(), 1u);
    u64 underruns = 0;
    int legacy = 0;
    audio_output_stats(nullptr, nullptr, &underruns, nullptr, nullptr, &legacy, nullptr);
    EXPECT_EQ(underruns, 1u);
    EXPECT_EQ(legacy, 1);
    EXPECT_EQ(audio_stream_queued(), 200);  // this call's frames still went out
}

TEST_F(AudioPump, FlushEmptiesSpuRingAndLegacyStream) {
    start(true);
    produce(100);
    audio_pump(false);
    produce(100);
    audio_request_flush();
    // The first pump has already recorded a render event, so the flushing pump is checked by the
    // count staying the same.
    const u64 renders = events_of(AUDIO_EV_RENDER).size();
    audio_pump(false);
    EXPECT_EQ(spu_output_available(), 0);
    EXPECT_EQ(audio_stream_queued(), 0);
    EXPECT_EQ(events_of(AUDIO_EV_RENDER).size(), renders);
}

TEST_F(AudioPump, FadeInContinuesAcrossPumps) {
    start(true);
    audio_set_fade_in(AUDIO_FADE_IN_FRAMES);
    produce(1000);
    audio_pump(false);
    produce(1000);
    audio_pump(false);
    const auto out = drain_stream();
    ASSERT_EQ(out.size(), 4000u);
    EXPECT_EQ(out[0], 0);  // the fade starts at gain 0
    // The second pump starts at gain 1 - 764 / 1764 = 1000 / 1764: 19997 x
    // 1000 / 1764 = 11336.17, truncated toward zero.
    static_assert(kOut == 19997);
    EXPECT_EQ(out[1000 * 2], 11336);
    // The seam between the pumps lies at frame 1000; a fade that restarted there would drop back
    // to 0.
    EXPECT_LT(out[999 * 2], out[1000 * 2]);
    EXPECT_EQ(out[(1000 + 764) * 2], kOut);  // after the fade: unscaled
    EXPECT_EQ(out[1999 * 2 + 1], kOut);
}

TEST_F(AudioPump, MasterVolumeBelowHundredScalesTheSamples) {
    start(true);
    audio_set_volume(50);
    produce(10);
    audio_pump(false);
    audio_set_volume(100);
    produce(10);
    audio_pump(false);
    const auto out = drain_stream();
    ASSERT_EQ(out.size(), 40u);
    // The gain is applied when frames are pumped: these were drained after the volume went back to
    // 100 and are still halved.
    EXPECT_EQ(out[0], kOut / 2);  // 19997 x 0.5 = 9998.5, truncated
    EXPECT_EQ(out[19], kOut / 2);
    EXPECT_EQ(out[20], kOut);  // at 100 the samples pass untouched
}

TEST_F(AudioPump, DiscardCountsAndSinksFrames) {
    start(true);
    produce(3000);
    audio_pump(true);
    EXPECT_EQ(audio_discarded_frames(), 3000u);
    EXPECT_EQ(audio_stream_queued(), 0);
    ASSERT_EQ(events_of(AUDIO_EV_SINK_DROP).size(), 1u);
    // The event carries the 2048 frames that one pump takes at most, while the counter above
    // includes the other 952.
    EXPECT_EQ(events_of(AUDIO_EV_SINK_DROP)[0].a, 2048);
}

TEST_F(AudioPump, AtMost2048FramesPerPump) {
    start(true);
    produce(3000);
    audio_pump(false);
    EXPECT_EQ(audio_stream_queued(), 2048 * 4);
    // The 952 frames beyond the limit do not wait in the SPU's ring for the next pump.
    EXPECT_EQ(spu_output_available(), 0);
}

TEST_F(AudioPump, BridgePullPrimesAndPlays) {
    start(false, 50);
    ASSERT_NE(audio_output_resampler(), nullptr);
    std::vector<s16> out(1024 * 2);
    for (int frame = 0; frame < 6; ++frame) {  // 6 x 735 frames = 100 ms
        produce(735);
        audio_pump(false);
    }
    // Each call takes 4096 bytes, or 1024 frames. Of the 4410 frames produced about 2362 remain
    // after two calls, so the four calls further down, which ask for 4096 frames, run dry.
    host_audio_null_consume(audio_output_stream(), out.data(), 4096);  // primes, fades in
    host_audio_null_consume(audio_output_stream(), out.data(), 4096);
    EXPECT_NEAR(out[1000 * 2], kOut, 2);
    double fill = 0, target = 0;
    // Starts at the opposite of the expected value, so the check below proves that the call wrote
    // it.
    int legacy = 1;
    EXPECT_EQ(audio_output_stats(&fill, &target, nullptr, nullptr, nullptr, &legacy, nullptr), 1);
    EXPECT_EQ(target, 50);
    EXPECT_EQ(legacy, 0);
    EXPECT_GT(audio_tap_frames(2), 0u);

    // Starve it: the next pump reports the underrun once.
    for (int i = 0; i < 4; ++i) host_audio_null_consume(audio_output_stream(), out.data(), 4096);
    produce(10);
    audio_pump(false);
    const auto underruns = events_of(AUDIO_EV_UNDERRUN);
    ASSERT_EQ(underruns.size(), 1u);
    EXPECT_EQ(underruns[0].b, 1u);
    EXPECT_GT(underruns[0].a, 0);
}

// Without a call to start there is no stream, yet the pump must still empty the SPU's ring, or
// frames would pile up there.
TEST_F(AudioPump, NoDeviceRendersAndDrops) {
    produce(100);
    audio_pump(false);
    EXPECT_EQ(spu_output_available(), 0);
    double fill = 1;
    EXPECT_EQ(audio_output_stats(&fill, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(fill, 0);
}

TEST(AudioDevice, OpenRejectsNullAndSecondStream) {
    audio_output_reset();
    ASSERT_TRUE(host_audio_init(HostAudioBackend::Null));
    // Comes before the valid open, so the refusal is due to the null request and not to a stream
    // that is already open.
    EXPECT_EQ(audio_device_open(nullptr, nullptr), 0u);
    AudioDeviceRequest req{44100, AUDIO_FORMAT_S16LE, 2, 1024, 0, nullptr, nullptr};
    AudioDeviceObtained got{};
    EXPECT_NE(audio_device_open(&req, &got), 0u);
    EXPECT_EQ(got.rate, 44100);
    EXPECT_EQ(got.frames, 1024);
    // The same request worked just before, so it is the open stream that makes this one fail.
    EXPECT_EQ(audio_device_open(&req, &got), 0u);
    audio_output_reset();
    EXPECT_EQ(audio_stream_put(1, "x", 1), -1);
    EXPECT_EQ(audio_device_resume(1), -1);
}

// SDL's dummy driver: a real SDL2 device and audio thread without sound hardware.
class SdlDummy : public AudioPump {
protected:
    void SetUp() override {
        // Has to be set before a test opens the device, since SDL picks its driver when its audio
        // starts.
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        AudioPump::SetUp();
    }
};

TEST_F(SdlDummy, BridgePullOpensAndPlays) {
    env_cache_reset();
    const u32 device = audio_output_startup(44100, 40, false);
    ASSERT_NE(device, 0u);
    AudioResampler* r = audio_output_resampler();
    ASSERT_NE(r, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    u64 pulled = 0;
    // Feeds 441 frames, 10 ms of sound, about every 10 ms while the device pulls on its own clock.
    // The loop ends once enough has been pulled; the three seconds only keep a stalled device from
    // hanging the test.
    while (std::chrono::steady_clock::now() < until) {
        produce(441);
        audio_pump(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The audio thread changes these fields while it pulls, so they are read under the stream
        // lock.
        audio_stream_lock();
        pulled = r->stats.frames_pulled;
        const int primed = r->primed;
        audio_stream_unlock();
        if (primed && pulled > 4096) break;
    }
    EXPECT_GT(pulled, 4096u);
    EXPECT_GT(audio_tap_frames(2), 0u);
}

TEST_F(SdlDummy, LegacyQueueOpensAndPlays) {
    setenv("KELVANE_AUDIO_LEGACY", "1", 1);
    env_cache_reset();
    ASSERT_NE(audio_output_startup(44100, 180, false), 0u);
    // Stays below the 2048 frames of one pump, so a single call queues all of it, about 45 ms of
    // sound.
    produce(2000);
    audio_pump(false);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (audio_stream_queued() > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(audio_stream_queued(), 0);  // the device drained the queue
}

}  // namespace
