// SPU rendering speed: 24 looping voices with reverb on, CD audio with reverb
// on and off, and the host resampler's output rate.
#include <cmath>
#include <vector>

#include "bench/bench.h"
#include "media/audio_resampler.h"
#include "media/spu.h"
#include "tools/spu_play/adpcm_encode.h"

namespace {

u64 g_now = 0;
u64 bench_clock() { return g_now; }

void reg(u32 address, u32 value) { spu_write_register(address, value); }

// The SPU on with reverb writing (the demo's configuration, a hall-sized work
// area at the top of sound RAM); `spucnt` adds CD audio or the IRQ.
void setup_reverb(u16 spucnt) {
    spu_set_clock_source(&bench_clock);
    spu_init();
    spu_render();
    reg(0x1F801DAA, spucnt);
    reg(0x1F801D80, 0x3FFF);
    reg(0x1F801D82, 0x3FFF);
    const u16 reverb[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80, 0x5800, 0x5300, 0x04D6,
                            0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF, 0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000,
                            0x0000, 0x0000, 0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
    for (u32 i = 0; i < 32; ++i) reg(0x1F801DC0 + i * 2, reverb[i]);
    reg(0x1F801D84, 0x3000);
    reg(0x1F801D86, 0x3000);
    reg(0x1F801DA2, 0x78000 / 8);
}

void setup_24_voices_with_reverb() {
    setup_reverb(0xC080);
    std::vector<s16> pcm(28 * 64);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<s16>(std::lround(15000 * std::sin(i * 0.07)));
    const auto data = adpcm::encode(pcm, true);
    reg(0x1F801DA6, 0x1000 / 8);
    for (size_t i = 0; i + 1 < data.size(); i += 2) reg(0x1F801DA8, data[i] | data[i + 1] << 8);
    for (u32 v = 0; v < 24; ++v) {
        const u32 base = 0x1F801C00 + v * 16;
        reg(base + 0x0, 0x0800);
        reg(base + 0x2, 0x0800);
        reg(base + 0x4, 0x0800 + v * 0x80);
        reg(base + 0x6, 0x1000 / 8);
        reg(base + 0x8, 0x00FF);
        reg(base + 0xA, 0x1FC0);
    }
    reg(0x1F801D98, 0xFFFF);
    reg(0x1F801D9A, 0xFF);
    reg(0x1F801D88, 0xFFFF);
    reg(0x1F801D8A, 0xFF);
}

// 20 seconds of a CD-DA track at full CD volume: each sector's 588 frames
// pushed, then rendered, as the drive and the SPU take turns.
void play_cd_track() {
    reg(0x1F801DB0, 0x7FFF);
    reg(0x1F801DB2, 0x7FFF);
    std::vector<s16> sector(588 * 2);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<s16>(std::lround(9000 * std::sin(i * 0.013)));
    std::vector<s16> sink(static_cast<size_t>(SPU_OUTPUT_RING_FRAMES) * 2);
    const u32 sectors = 75 * 20;  // 20 seconds
    const double t0 = bench::now_seconds();
    for (u32 n = 0; n < sectors; ++n) {
        spu_cd_audio_push(sector.data(), 588);
        g_now += 588ull * SPU_CYCLES_PER_SAMPLE;
        spu_render();
        spu_output_read(sink.data(), SPU_OUTPUT_RING_FRAMES);
    }
    const double dt = bench::now_seconds() - t0;
    bench::keep(sink);
    bench::report("realtime factor", sectors / 75.0 / dt, "x");
    spu_set_clock_source(nullptr);
}

}  // namespace

BENCHMARK_FN("spu/render_24_voices_reverb") {
    setup_24_voices_with_reverb();
    std::vector<s16> sink(static_cast<size_t>(SPU_OUTPUT_RING_FRAMES) * 2);
    const u32 samples = 44100 * 10;
    const double t0 = bench::now_seconds();
    for (u32 done = 0; done < samples; done += 2048) {
        g_now += 2048ull * SPU_CYCLES_PER_SAMPLE;
        spu_render();
        spu_output_read(sink.data(), SPU_OUTPUT_RING_FRAMES);
    }
    const double dt = bench::now_seconds() - t0;
    bench::keep(sink);
    bench::report("voice-samples per second", 24.0 * samples / dt, "voice-samples/s");
    bench::report("realtime factor", samples / 44100.0 / dt, "x");
    spu_set_clock_source(nullptr);
}

// CD audio through the SPU with reverb on and no voice sounding, while a disc
// track plays.
BENCHMARK_FN("spu/render_cd_audio_reverb") {
    setup_reverb(0x8085);  // on, reverb writes, CD audio heard and sent to reverb
    play_cd_track();
}

// CD audio with no voice sounding and reverb switched off (no writes, silent
// output), as the demo plays its music track.
BENCHMARK_FN("spu/render_cd_only") {
    setup_reverb(0x8005);  // on, no reverb writes, CD audio heard and sent to reverb
    reg(0x1F801D84, 0);
    reg(0x1F801D86, 0);
    play_cd_track();
}

BENCHMARK_FN("spu/resampler_pull") {
    AudioResamplerConfig c;
    audio_resampler_defaults(&c);
    c.input_rate = c.output_rate = 44100;
    AudioResampler r{};
    audio_resampler_create(&r, &c);
    std::vector<s16> in(1024 * 2, 1000), out(1024 * 2);
    for (int i = 0; i < 9; ++i) audio_resampler_push(&r, in.data(), 1024);  // past the 180 ms target
    audio_resampler_pull(&r, out.data(), 1024);
    const u32 rounds = 2000;
    const double t0 = bench::now_seconds();
    for (u32 i = 0; i < rounds; ++i) {
        audio_resampler_push(&r, in.data(), 1024);
        audio_resampler_pull(&r, out.data(), 1024);
    }
    const double dt = bench::now_seconds() - t0;
    bench::keep(out);
    bench::report("output frames per second", rounds * 1024.0 / dt, "frames/s");
    audio_resampler_destroy(&r);
}
