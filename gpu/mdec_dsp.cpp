// MDEC arithmetic: block decoding, the reference forms of the inverse DCT and
// the colour conversion, and macroblock assembly. The fast forms are in
// mdec_dsp_sse2.cpp; without SSE2 they fall back to the reference forms.
#include "gpu/mdec_dsp.h"

#include <cstring>

namespace mdec {
namespace {

constexpr s16 clamp_coefficient(s32 v) {
    return static_cast<s16>(v < -16384 ? -16384 : (v > 16383 ? 16383 : v));
}

// Rounding term of dequantization: toward zero by 8.
constexpr s32 round_term(s32 v) { return v == 0 ? 0 : (v < 0 ? 8 : -8); }

// Bits 15-30 of x + 0x4000 as a signed 16-bit number (first IDCT pass).
constexpr s16 pass1_result(s32 x) {
    return static_cast<s16>(static_cast<u16>((static_cast<u32>(x) + 0x4000u) >> 15));
}

// Sign-extends the low 9 bits and clamps to -128..127.
constexpr s32 wrap9_clamp(s32 v) {
    const s32 w = static_cast<s32>(static_cast<u32>(v) << 23) >> 23;
    return w < -128 ? -128 : (w > 127 ? 127 : w);
}

// Bits 15-23 of x + 0x4000 as a signed 9-bit number, clamped (second pass).
constexpr s16 pass2_result(s32 x) {
    return static_cast<s16>(wrap9_clamp(static_cast<s32>((static_cast<u32>(x) + 0x4000u) >> 15)));
}

// Chroma terms added to Y for R, G and B.
constexpr s32 red_term(s32 cr) { return (359 * cr + 128) >> 8; }
constexpr s32 green_term(s32 cb, s32 cr) { return (((-88 * cb) & ~0x1F) - 183 * cr + 128) >> 8; }
constexpr s32 blue_term(s32 cb) { return (454 * cb + 128) >> 8; }

void interleave24(const s16* r8, const s16* g8, const s16* b8, u8 xor_mask, u8* out24) {
    for (int p = 0; p < 8; ++p) {
        out24[3 * p + 0] = static_cast<u8>(static_cast<u8>(r8[p]) ^ xor_mask);
        out24[3 * p + 1] = static_cast<u8>(static_cast<u8>(g8[p]) ^ xor_mask);
        out24[3 * p + 2] = static_cast<u8>(static_cast<u8>(b8[p]) ^ xor_mask);
    }
}

}  // namespace

void idct_prepare(const s16 scale_table[64], IdctMatrix& m) {
    std::memcpy(m.s, scale_table, sizeof m.s);
    // Transpose row j is column j of S: St[j][k] = S[k][j].
    for (int p = 0; p < 4; ++p)
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 4; ++i) {
                const int k = 4 * h + i;
                m.pairs[p][h][2 * i] = scale_table[8 * k + 2 * p];
                m.pairs[p][h][2 * i + 1] = scale_table[8 * k + 2 * p + 1];
            }
}

bool decode_block(const s16* in, u32 n, u32& pos, const u8 q[64], Block& out) {
    std::memset(out.v, 0, sizeof out.v);
    u32 c = pos;
    if (c >= n) return false;

    u16 d = static_cast<u16>(in[c++]);
    while (d == kEndOfBlock && c < n) d = static_cast<u16>(in[c++]);  // padding

    s32 v = signed10(d);
    out.v[0] = clamp_coefficient(q[0] != 0 ? 16 * q[0] * v + round_term(v) : 32 * v);
    const s32 scale = d >> 10;

    u32 k = 0;
    while (c < n) {
        const u16 h = static_cast<u16>(in[c++]);
        if (h == kEndOfBlock) break;
        k += (h >> 10) + 1u;
        if (k > 63) break;
        v = signed10(h);
        const s32 qk = q[k] * scale;
        const s32 value = qk != 0 ? 2 * ((qk * v) & ~7) + round_term(v) : 32 * v;
        out.v[kZigzag[k]] = clamp_coefficient(value);
        if (k == 63) break;
    }
    pos = c;
    return true;
}

void idct_reference(const s16 scale_table[64], Block& b) {
    s16 t[8][8];
    for (int i = 0; i < 8; ++i) {
        bool zero = true;
        for (int j = 0; j < 8; ++j) zero = zero && b.v[8 * i + j] == 0;
        for (int k = 0; k < 8; ++k) {
            s32 x = 0;
            for (int j = 0; j < 8; ++j) x += scale_table[8 * k + j] * b.v[8 * i + j];
            t[k][i] = zero ? 0 : pass1_result(x);
        }
    }
    for (int i = 0; i < 8; ++i) {
        bool zero = true;
        for (int j = 0; j < 8; ++j) zero = zero && t[i][j] == 0;
        for (int k = 0; k < 8; ++k) {
            s32 x = 0;
            for (int j = 0; j < 8; ++j) x += scale_table[8 * k + j] * t[i][j];
            b.v[8 * i + k] = zero ? 0 : pass2_result(x);
        }
    }
}

void colour_group_reference(const s16* y8, const s16* cr4, const s16* cb4, s16* r8, s16* g8, s16* b8) {
    for (int p = 0; p < 8; ++p) {
        const s32 y = y8[p], cr = cr4[p / 2], cb = cb4[p / 2];
        r8[p] = static_cast<s16>(wrap9_clamp(y + red_term(cr)));
        g8[p] = static_cast<s16>(wrap9_clamp(y + green_term(cb, cr)));
        b8[p] = static_cast<s16>(wrap9_clamp(y + blue_term(cb)));
    }
}

void rgb24_group(const s16* y8, const s16* cr4, const s16* cb4, u8 xor_mask, u8* out24) {
    alignas(16) s16 r[8], g[8], b[8];
    colour_group(y8, cr4, cb4, r, g, b);
    interleave24(r, g, b, xor_mask, out24);
}

void rgb24_group_reference(const s16* y8, const s16* cr4, const s16* cb4, u8 xor_mask, u8* out24) {
    s16 r[8], g[8], b[8];
    colour_group_reference(y8, cr4, cb4, r, g, b);
    interleave24(r, g, b, xor_mask, out24);
}

#if !defined(__SSE2__)
void idct(const IdctMatrix& m, Block& b) { idct_reference(m.s, b); }

void colour_group(const s16* y8, const s16* cr4, const s16* cb4, s16* r8, s16* g8, s16* b8) {
    colour_group_reference(y8, cr4, cb4, r8, g8, b8);
}

void rgb15_group(const s16* y8, const s16* cr4, const s16* cb4, u16 xor15, u8* out16) {
    s16 r[8], g[8], b[8];
    colour_group_reference(y8, cr4, cb4, r, g, b);
    for (int p = 0; p < 8; ++p) {
        // Component XOR 0x80 is the unsigned byte.
        const u32 pixel = (to5(static_cast<u32>(r[p] + 128)) | to5(static_cast<u32>(g[p] + 128)) << 5 |
                           to5(static_cast<u32>(b[p] + 128)) << 10) ^ xor15;
        out16[2 * p] = static_cast<u8>(pixel);
        out16[2 * p + 1] = static_cast<u8>(pixel >> 8);
    }
}
#endif

namespace {

// Calls fn(row y, half h, luminance row of 8, chroma rows of 4) for the 32
// groups of a macroblock, top row first, left half first.
template <typename Fn>
void for_each_group(const Block blocks[6], Fn&& fn) {
    const Block& cr = blocks[0];
    const Block& cb = blocks[1];
    for (int y = 0; y < 16; ++y)
        for (int h = 0; h < 2; ++h) {
            const Block& luma = blocks[2 + (y >= 8 ? 2 : 0) + h];
            const int chroma = 8 * (y >> 1) + 4 * h;
            fn(y, h, luma.v + 8 * (y & 7), cr.v + chroma, cb.v + chroma);
        }
}

}  // namespace

void macroblock_rgb24(const Block blocks[6], u8 xor_mask, u8* out) {
    for_each_group(blocks, [&](int y, int h, const s16* y8, const s16* cr4, const s16* cb4) {
        rgb24_group(y8, cr4, cb4, xor_mask, out + 48 * y + 24 * h);
    });
}

void macroblock_rgb15(const Block blocks[6], u16 xor15, u8* out) {
    for_each_group(blocks, [&](int y, int h, const s16* y8, const s16* cr4, const s16* cb4) {
        rgb15_group(y8, cr4, cb4, xor15, out + 32 * y + 16 * h);
    });
}

}  // namespace mdec
