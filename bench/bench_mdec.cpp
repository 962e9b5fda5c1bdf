// MDEC decoding speed: movie-like macroblocks through the DMA block paths.
#include <cmath>
#include <vector>

#include "bench/bench.h"
#include "gpu/mdec.h"

namespace {

constexpr u32 kDataPort = 0x1F801820;

// A fixed pseudo-random movie frame: every block has a DC word and a spread
// of small AC codes, dense at low frequencies like real footage.
std::vector<u32> movie_frame(u32 macroblocks, u32 seed) {
    std::vector<u16> h;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    for (u32 mb = 0; mb < macroblocks; ++mb)
        for (int block = 0; block < 6; ++block) {
            h.push_back(static_cast<u16>(2 << 10 | (next() >> 8) % 0x3FF));
            int k = 0;
            while (true) {
                const int run = static_cast<int>(next() >> 28) / (k < 10 ? 8 : 2);
                k += run + 1;
                if (k > 63) break;
                const int v = static_cast<int>((next() >> 16) % 41) - 20;
                h.push_back(static_cast<u16>(run << 10 | (v & 0x3FF)));
            }
            h.push_back(0xFE00);
        }
    if (h.size() % 2) h.push_back(0xFE00);
    std::vector<u32> words;
    for (size_t i = 0; i < h.size(); i += 2) words.push_back(h[i] | static_cast<u32>(h[i + 1]) << 16);
    return words;
}

// Typical tables: quantization steps growing with frequency, and the
// standard IDCT matrix floor(32768 * c(u) * cos((2x + 1) * u * pi / 16)).
void upload_tables() {
    mdec_write(kDataPort, 0x40000001u);
    for (u32 i = 0; i < 32; ++i) {
        const u32 q = 2 + i;  // bytes 2..33 then again for chroma
        mdec_write(kDataPort, q | (q + 1) << 8 | (q + 2) << 16 | (q + 3) << 24);
    }
    mdec_write(kDataPort, 0x60000000u);
    const double pi = std::acos(-1.0);
    s16 scale[64];
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x)
            scale[8 * u + x] = static_cast<s16>(
                std::floor(32768.0 * (u == 0 ? std::sqrt(0.5) : 1.0) * std::cos((2 * x + 1) * u * pi / 16.0)));
    for (int i = 0; i < 64; i += 2)
        mdec_write(kDataPort, static_cast<u16>(scale[i]) | static_cast<u32>(static_cast<u16>(scale[i + 1])) << 16);
}

void run(u32 depth_bits, const char* what) {
    mdec_init();
    upload_tables();
    constexpr u32 kMacroblocks = 300;  // one 320x240 frame
    const std::vector<u32> frame = movie_frame(kMacroblocks, 7);
    std::vector<u32> sink(kMacroblocks * 192);
    const u32 command = 0x20000000u | depth_bits | static_cast<u32>(frame.size());

    u64 total = 0;
    int frames = 0;
    const double start = bench::now_seconds();
    while (bench::now_seconds() - start < 0.5) {
        mdec_dma_write_word(command);
        u32 at = 0;
        while (at < frame.size()) at += mdec_dma_write_block(frame.data() + at, static_cast<u32>(frame.size()) - at);
        total += mdec_dma_read_block(sink.data(), static_cast<u32>(sink.size()));
        ++frames;
    }
    const double seconds = bench::now_seconds() - start;
    bench::keep(total);
    bench::report(what, frames * kMacroblocks / seconds, "macroblocks/s");
}

}  // namespace

BENCHMARK_FN("mdec/decode") {
    run(2u << 27, "24-bit");
    run(3u << 27, "15-bit");
}
