// Decoding: pictures encoded by the test-side encoder come back through the
// device as the reference decoder predicts; the fixed-point corners (9-bit
// wrap, 15-bit packing, stop reasons, block edge cases) are pinned exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "gpu/mdec.h"
#include "mdec_codec.h"

using namespace mdec_test;

namespace {

class MdecDecode : public ::testing::Test {
protected:
    void SetUp() override {
        mdec_init();
        upload_standard_tables();
    }
};

// A picture that is not symmetric in x and y, with smooth ramps and hard
// edges, kept inside the range where the colour conversion does not wrap.
std::vector<Rgb> test_picture(int w, int h) {
    std::vector<Rgb> p;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            p.push_back({40 + x * 150 / w + (y / 4 % 2) * 20, 60 + y * 140 / h, (x / 6 + y / 9) % 2 ? 190 : 50});
    return p;
}

// The device's output order: macroblock after macroblock, 16 rows of 16.
Rgb picture_at(const std::vector<Rgb>& p, int w, int mb, int i) {
    const int mbs_across = w / 16;
    const int x = (mb % mbs_across) * 16 + i % 16, y = (mb / mbs_across) * 16 + i / 16;
    return p[y * w + x];
}

u16 dc_only(int qs, int v) { return static_cast<u16>(qs << 10 | (v & 0x3FF)); }

// Six DC-only blocks (two halfwords each): Cr, Cb, Y1..Y4.
std::vector<u16> flat_macroblock(int y, int cr, int cb) {
    std::vector<u16> s;
    for (int v : {cr, cb, y, y, y, y}) s.insert(s.end(), {dc_only(1, v), 0xFE00});
    return s;
}

int to5(int u) { return std::min(((u & 0xFC) + 4) >> 3, 31); }

}  // namespace

TEST_F(MdecDecode, Colour24MatchesReferenceDecode) {
    const int w = 48, h = 32;
    const std::vector<Rgb> picture = test_picture(w, h);
    const std::vector<u16> stream = encode_colour(picture, w, h, 2);
    const std::vector<Rgb> reference = reference_colour(stream, kStdQuant, kStdQuant);
    ASSERT_EQ(reference.size(), static_cast<size_t>(w * h));

    const std::vector<u8> out = decode(kDepth24, stream);
    ASSERT_EQ(out.size(), static_cast<size_t>(w * h * 3));
    int worst = 0;
    long total = 0, total_vs_picture = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        const int got[3] = {out[3 * i], out[3 * i + 1], out[3 * i + 2]};
        const int want[3] = {reference[i].r, reference[i].g, reference[i].b};
        const Rgb orig = picture_at(picture, w, static_cast<int>(i / 256), static_cast<int>(i % 256));
        const int original[3] = {orig.r, orig.g, orig.b};
        for (int c = 0; c < 3; ++c) {
            worst = std::max(worst, std::abs(got[c] - want[c]));
            total += std::abs(got[c] - want[c]);
            total_vs_picture += std::abs(got[c] - original[c]);
        }
    }
    RecordProperty("worst", worst);
    RecordProperty("mean_x1000", static_cast<int>(1000 * total / (3 * w * h)));
    EXPECT_LE(worst, 3);
    EXPECT_LT(static_cast<double>(total) / (3.0 * w * h), 0.75);
    // The encoding is lossy; the picture itself must still be recognisable.
    EXPECT_LT(static_cast<double>(total_vs_picture) / (3.0 * w * h), 8.0);

    MdecStateInfo info;
    mdec_get_diag(&info);
    EXPECT_EQ(info.decode_macroblocks, 6u);
    EXPECT_EQ(info.decode_blocks, 36u);
    EXPECT_EQ(info.decode_stop_reason, 1u);
    EXPECT_EQ(info.decode_input_end, stream.size());

    // Signed output differs from unsigned only in the top bit of each byte.
    const std::vector<u8> signed_out = decode(kDepth24 | kSigned, stream);
    ASSERT_EQ(signed_out.size(), out.size());
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(signed_out[i], out[i] ^ 0x80) << i;
}

TEST_F(MdecDecode, Colour15PacksTheUnsigned24BitComponents) {
    const int w = 32, h = 16;
    const std::vector<u16> stream = encode_colour(test_picture(w, h), w, h, 3);
    const std::vector<u8> rgb = decode(kDepth24, stream);
    struct Case {
        const char* name;
        u32 flags;
        u16 xor15;
    } cases[] = {{"plain", 0, 0}, {"bit15", kBit15, 0x8000}, {"signed", kSigned, 0x4210},
                 {"signed_bit15", kSigned | kBit15, 0xC210}};
    for (const Case& c : cases) {
        const std::vector<u8> out = decode(kDepth15 | c.flags, stream);
        ASSERT_EQ(out.size(), rgb.size() / 3 * 2) << c.name;
        for (size_t p = 0; p < out.size() / 2; ++p) {
            const int want = (to5(rgb[3 * p]) | to5(rgb[3 * p + 1]) << 5 | to5(rgb[3 * p + 2]) << 10) ^ c.xor15;
            ASSERT_EQ(out[2 * p] | out[2 * p + 1] << 8, want) << c.name << " pixel " << p;
        }
    }
}

TEST_F(MdecDecode, FifteenBitLevelsAcrossTheWholeRange) {
    // Grey macroblocks (no chroma) of every DC value reach every 8-bit level;
    // the 15-bit form of each must follow the rounding rule, and the corner
    // levels 255 -> 31, 0 -> 0, 123 -> 15 must all occur.
    bool seen[256] = {};
    for (int v = -512; v < 512; ++v) {
        const std::vector<u16> mb = flat_macroblock(v, 0, 0);
        const std::vector<u8> rgb = decode(kDepth24, mb);
        const std::vector<u8> out = decode(kDepth15, mb);
        ASSERT_EQ(rgb.size(), 768u);
        const int u = rgb[0];
        ASSERT_EQ(rgb[1], u);
        ASSERT_EQ(rgb[2], u);
        seen[u] = true;
        const int level = to5(u);
        ASSERT_EQ(out[0] | out[1] << 8, level | level << 5 | level << 10) << "level " << u;
    }
    EXPECT_TRUE(seen[255] && seen[0] && seen[123]);
    EXPECT_EQ(to5(255), 31);
    EXPECT_EQ(to5(0), 0);
    EXPECT_EQ(to5(123), 15);
}

TEST_F(MdecDecode, ColourConversionWrapsAtNineBits) {
    // Quantizer DC entries of 4 saturate a DC of 511 to pixel 127. Y = 127
    // with Cr = 127 overflows red past 255, which wraps to -207 and clamps to
    // -128 (byte 0x00 unsigned), not to 127.
    u8 q[64];
    std::fill(q, q + 64, 1);
    q[0] = 4;
    upload_quant(q, q);
    const std::vector<u8> out = decode(kDepth24, flat_macroblock(511, 511, 0));
    ASSERT_EQ(out.size(), 768u);
    for (size_t p = 0; p < 256; ++p) {
        ASSERT_EQ(out[3 * p], 0x00) << p;      // R
        ASSERT_EQ(out[3 * p + 1], 0xA4) << p;  // G = 127 - 91
        ASSERT_EQ(out[3 * p + 2], 0xFF) << p;  // B = 127
    }
}

TEST_F(MdecDecode, ColourConversionOfFlatMacroblocks) {
    // The DC value that makes a flat block of each level, found through
    // monochrome decodes (signed output gives the level itself).
    int dc_for_level[256];
    std::fill(dc_for_level, dc_for_level + 256, 9999);
    for (int v = -512; v < 512; ++v) {
        const std::vector<u8> mono = decode(kDepth8 | kSigned, {dc_only(1, v), 0xFE00});
        ASSERT_EQ(mono.size(), 64u);
        ASSERT_EQ(std::count(mono.begin(), mono.end(), mono[0]), 64) << "a DC-only block is flat";
        dc_for_level[mono[0]] = v;
    }
    auto dc = [&](int level) {
        const int v = dc_for_level[static_cast<u8>(level)];
        EXPECT_NE(v, 9999) << "level " << level << " unreachable";
        return v;
    };
    struct Case {
        const char* name;
        int y, cr, cb;
        u8 r, g, b;  // unsigned output bytes
    } cases[] = {
        // G's Cb term drops its low five bits first: 0 - 4 and -127 give
        // G = 46, not 47.
        {"green_cb_term_truncated", 0, -4, -127, 0x7A, 0xAE, 0x00},
        {"rounded_chroma_terms", -20, 45, -3, 0xAB, 0x4D, 0x67},
        {"blue_clamps_low", 10, -37, -101, 0x56, 0xC7, 0x00},
    };
    for (const Case& c : cases) {
        const std::vector<u8> out = decode(kDepth24, flat_macroblock(dc(c.y), dc(c.cr), dc(c.cb)));
        ASSERT_EQ(out.size(), 768u) << c.name;
        for (size_t p = 0; p < 256; ++p) {
            ASSERT_EQ(out[3 * p], c.r) << c.name << " pixel " << p;
            ASSERT_EQ(out[3 * p + 1], c.g) << c.name << " pixel " << p;
            ASSERT_EQ(out[3 * p + 2], c.b) << c.name << " pixel " << p;
        }
    }
}

TEST_F(MdecDecode, MonochromeMatchesReferenceDecode) {
    const int w = 24, h = 16;
    std::vector<int> picture;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) picture.push_back((x * 9 + y * 3) % 200 + ((x + 2 * y) % 7 == 0 ? 50 : 0));
    const std::vector<u16> stream = encode_mono(picture, w, h, 2);
    const std::vector<u8> out = decode(kDepth8, stream);
    ASSERT_EQ(out.size(), 6u * 64);
    size_t pos = 0;
    for (int b = 0; b < 6; ++b) {
        int ref[64];
        ASSERT_TRUE(reference_block(stream, pos, kStdQuant, ref));
        for (int i = 0; i < 64; ++i) ASSERT_LE(std::abs(out[64 * b + i] - (ref[i] + 128)), 1) << b << "," << i;
    }
    // Depth 4 is not packed: the same 64 bytes per block; signed flips bit 7.
    EXPECT_EQ(decode(kDepth4, stream), out);
    const std::vector<u8> signed_out = decode(kDepth8 | kSigned, stream);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(signed_out[i], out[i] ^ 0x80);
    EXPECT_EQ(mdec_active_within(1000), 0) << "monochrome decodes do not count as movie activity";
}

// A program's own tables: a quantization ramp and a scale table that is not
// the standard basis, then blocks with dozens of coefficients (and runs of
// zeros between them) at both monochrome depths, signed and unsigned.
TEST_F(MdecDecode, MonochromeWithUploadedTablesMatchesReferenceDecode) {
    u8 quant[64];
    for (int k = 0; k < 64; ++k) quant[k] = static_cast<u8>(3 + (k * 5) % 29);
    s16 scale[64];
    const s16* basis = std_scale();
    for (int u = 0; u < 8; ++u)
        for (int x = 0; x < 8; ++x)  // 0.75 of the basis, with each row's sign pattern mirrored
            scale[8 * u + x] = static_cast<s16>(basis[8 * u + (u % 2 ? 7 - x : x)] * 3 / 4);
    upload_quant(quant, nullptr);
    upload_scale(scale);

    std::vector<u16> stream;
    u32 seed = 12345;
    auto next = [&seed](u32 n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int b = 0; b < 8; ++b) {
        stream.push_back(static_cast<u16>(2 << 10 | ((static_cast<int>(next(200)) - 100) & 0x3FF)));
        for (int k = 0, coded = 0; coded < 24 + b * 4; ++coded) {
            const int run = static_cast<int>(next(b % 3 + 1));
            if (k + run + 1 > 63) break;
            k += run + 1;
            stream.push_back(static_cast<u16>(run << 10 | ((static_cast<int>(next(21)) - 10) & 0x3FF)));
        }
        stream.push_back(0xFE00);
    }
    for (const u32 depth : {kDepth4, kDepth8})
        for (const u32 sign : {0u, kSigned}) {
            const std::vector<u8> out = decode(depth | sign, stream);
            ASSERT_EQ(out.size(), 8u * 64);
            size_t pos = 0;
            for (int b = 0; b < 8; ++b) {
                int ref[64];
                ASSERT_TRUE(reference_block(stream, pos, quant, ref, scale));
                for (int i = 0; i < 64; ++i) {
                    const int got = sign ? static_cast<s8>(out[64 * b + i]) : out[64 * b + i] - 128;
                    ASSERT_LE(std::abs(got - ref[i]), 1) << "depth " << (depth >> 27) << " signed " << (sign != 0)
                                                         << " block " << b << " pixel " << i;
                }
            }
        }
}

TEST_F(MdecDecode, StopReasonsWhenTheInputEndsInsideAMacroblock) {
    const std::vector<u16> mb = flat_macroblock(40, -20, 30);
    auto blocks = [&](int n) {  // the first n DC-only blocks of two macroblocks
        std::vector<u16> s = mb;
        s.insert(s.end(), mb.begin(), mb.end());
        s.resize(2 * n);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<u16> stream;
        u32 reason, macroblocks, blocks;
    } cases[] = {
        {"one_macroblock", blocks(6), 1, 1, 6},
        {"two_macroblocks", blocks(12), 1, 2, 12},
        {"ends_before_cb", blocks(1), 3, 0, 1},
        {"ends_before_y1", blocks(2), 4, 0, 2},
        {"ends_before_y2", blocks(3), 5, 0, 3},
        {"ends_before_y3", blocks(4), 6, 0, 4},
        {"ends_before_y4", blocks(5), 7, 0, 5},
        {"second_ends_before_cb", blocks(7), 3, 1, 7},
    };
    for (const Case& c : cases) {
        const std::vector<u8> out = decode(kDepth15, c.stream);
        MdecStateInfo info;
        mdec_get_diag(&info);
        EXPECT_EQ(info.decode_stop_reason, c.reason) << c.name;
        EXPECT_EQ(info.decode_macroblocks, c.macroblocks) << c.name;
        EXPECT_EQ(info.decode_blocks, c.blocks) << c.name;
        EXPECT_EQ(info.decode_input_pos, c.stream.size()) << c.name;
        EXPECT_EQ(out.size(), 512u * c.macroblocks) << c.name;
    }

    // Trailing padding makes the next Cr block decode from the padding and
    // the Cb block find nothing: no extra output.
    std::vector<u16> padded = blocks(6);
    padded.insert(padded.end(), {0xFE00, 0xFE00});
    const std::vector<u8> out = decode(kDepth15, padded);
    MdecStateInfo info;
    mdec_get_diag(&info);
    EXPECT_EQ(info.decode_stop_reason, 3u);
    EXPECT_EQ(info.decode_macroblocks, 1u);
    EXPECT_EQ(info.decode_blocks, 7u);
    EXPECT_EQ(out, decode(kDepth15, blocks(6)));
}

TEST_F(MdecDecode, BlockEdgeCases) {
    const u16 dc_a = dc_only(2, 37), dc_b = dc_only(2, -60);
    const std::vector<u16> two_dc_blocks = {dc_a, 0xFE00, dc_b, 0xFE00};
    const std::vector<u8> expected = decode(kDepth8, two_dc_blocks);
    ASSERT_EQ(expected.size(), 128u);

    struct Case {
        const char* name;
        std::vector<u16> stream;
    } cases[] = {
        // A run that carries k past 63 ends the block without storing.
        {"run_past_63", {dc_a, static_cast<u16>(63 << 10 | 5), dc_b, 0xFE00}},
        // A zero-valued coefficient changes nothing.
        {"zero_coefficient", {dc_a, static_cast<u16>(3 << 10), 0xFE00, dc_b}},
        // Leading padding is skipped; the DC word may be the last halfword.
        {"padding_then_last_dc", {dc_a, 0xFE00, 0xFE00, 0xFE00, 0xFE00, dc_b}},
        // Padding after the last block (an odd count filled out to a word)
        // is not a block of its own.
        {"trailing_padding", {dc_a, 0xFE00, dc_b, 0xFE00, 0xFE00, 0xFE00}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(kDepth8, c.stream), expected) << c.name;

    // A block that reaches coefficient 63 ends there; the 0xFE00 after it is
    // skipped as the next block's padding.
    const u16 last = static_cast<u16>(62 << 10 | 9);
    const std::vector<u8> with_end = decode(kDepth8, {dc_a, last, 0xFE00, dc_b});
    const std::vector<u8> without_end = decode(kDepth8, {dc_a, last, dc_b, 0xFE00});
    EXPECT_EQ(with_end.size(), 128u);
    EXPECT_EQ(with_end, without_end);
    EXPECT_NE(with_end, expected);
    std::vector<u16> ref_stream = {dc_a, last, dc_b, 0xFE00};
    size_t pos = 0;
    int ref[64];
    ASSERT_TRUE(reference_block(ref_stream, pos, kStdQuant, ref));
    for (int i = 0; i < 64; ++i) EXPECT_LE(std::abs(with_end[i] - (ref[i] + 128)), 1) << i;
}
