// The encoders behind the demo's data files: SPU ADPCM and the MDEC
// bitstream, each checked against the documented decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "tools/demo_assets/adpcm.h"
#include "tools/demo_assets/mdec_encode.h"

namespace {

double snr_db(const std::vector<int16_t>& want, const std::vector<int16_t>& got) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        signal += double(want[i]) * want[i];
        noise += (double(got[i]) - want[i]) * (double(got[i]) - want[i]);
    }
    return 10.0 * std::log10(signal / std::max(noise, 1.0));
}

TEST(DemoAdpcm, RoundTripKeepsTheSoundAndMarksTheLoop) {
    struct Case {
        const char* name;
        double hz;
        double amplitude;
        double min_snr;
    } cases[] = {{"low tone", 220, 12000, 30}, {"high tone", 5000, 20000, 20}, {"full scale", 440, 32767, 30}};
    for (const Case& c : cases) {
        std::vector<int16_t> in(28 * 40 + 5);  // not a whole number of blocks
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = static_cast<int16_t>(std::lround(c.amplitude * std::sin(2 * M_PI * c.hz * i / 22050.0)));
        const std::vector<uint8_t> blocks = adpcm_encode(in);
        ASSERT_EQ(blocks.size(), 41u * 16) << c.name;
        EXPECT_EQ(blocks[1], 0x04) << c.name;                  // loop start on the first block
        EXPECT_EQ(blocks[blocks.size() - 15], 0x01) << c.name;  // loop end on the last
        for (size_t b = 0; b < blocks.size(); b += 16) {
            ASSERT_LE(blocks[b] & 0xF, 12) << c.name;
            ASSERT_LE(blocks[b] >> 4, 4) << c.name;
        }
        std::vector<int16_t> out = adpcm_decode(blocks);
        out.resize(in.size());
        EXPECT_GT(snr_db(in, out), c.min_snr) << c.name;
    }
}

TEST(DemoAdpcm, DecodesTheDocumentedFilterArithmetic) {
    // Filter 1 (60/64 of the previous sample), shift 12: nibble n adds n.
    std::vector<uint8_t> block(16, 0);
    block[0] = 0x1C;
    block[2] = 0x07;  // samples 0 and 1: +7, then 0
    block[3] = 0x0F;  // sample 2: -1
    const std::vector<int16_t> out = adpcm_decode(block);
    ASSERT_EQ(out.size(), 28u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], (7 * 60 + 32) / 64);                  // 7
    EXPECT_EQ(out[2], -1 + (out[1] * 60 + 32) / 64);        // 5
}

TEST(DemoMdec, EncodedStillDecodesCloseToThePicture) {
    const int w = 32, h = 32;
    std::vector<Rgb> pixels(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pixels[y * w + x] = {static_cast<uint8_t>(x * 8), static_cast<uint8_t>(255 - y * 8),
                                 static_cast<uint8_t>((x + y) * 4)};
    const std::vector<uint16_t> stream = mdec_encode(pixels, w, h, 2);
    ASSERT_EQ(stream.size() % 64, 0u);  // whole 32-word DMA blocks
    // Every block starts with the quantiser scale and ends with 0xFE00.
    size_t blocks = 0;
    bool at_start = true;
    for (uint16_t v : stream) {
        if (at_start && v != 0xFE00) {
            EXPECT_EQ(v >> 10, 2);
            ++blocks;
            at_start = false;
        } else if (v == 0xFE00) {
            at_start = true;
        }
    }
    EXPECT_EQ(blocks, 4u * 6u);  // four macroblocks of Cr, Cb, Y1..Y4

    const std::vector<Rgb> back = mdec_decode_reference(stream, w, h);
    double err = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        err += std::pow(back[i].r - pixels[i].r, 2) + std::pow(back[i].g - pixels[i].g, 2) +
               std::pow(back[i].b - pixels[i].b, 2);
    }
    const double psnr = 10 * std::log10(255.0 * 255.0 / (err / (3.0 * pixels.size())));
    EXPECT_GT(psnr, 30.0);
}

}  // namespace
