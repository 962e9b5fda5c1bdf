// MDEC arithmetic: run-length block decode, inverse DCT and colour
// conversion. Pure functions over caller-owned arrays; the decoder state lives
// in mdec.cpp. Each fast form has a plain reference form beside it, which the
// power-on self-test compares it with.
#pragma once

#include "kelvane/types.h"

namespace mdec {

// Coefficient number in stream order -> index into the 8x8 block, row-major
// (JPEG's zigzag with rows and columns exchanged).
inline constexpr u8 kZigzag[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40,
    33, 26, 19, 12, 5,  6,  13, 20, 27, 34, 41, 48, 56, 49, 42, 35,
    28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58, 51, 44, 37, 30,
    23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

inline constexpr u16 kEndOfBlock = 0xFE00;

// Sign-extends the low 10 bits of a run-length code.
constexpr s32 signed10(u16 h) { return static_cast<s32>(static_cast<u32>(h) << 22) >> 22; }

// One block of coefficients or pixels, row-major.
struct Block {
    alignas(16) s16 v[64];
};

// The IDCT matrix S (row-major, as the scale table stores it) and its
// transpose regrouped for 16-bit multiply-accumulate: pairs[p][h] holds, for
// rows 2p and 2p + 1 of the transpose, columns 4h..4h+3 interleaved.
struct IdctMatrix {
    alignas(16) s16 s[64];
    alignas(16) s16 pairs[4][2][8];
};
void idct_prepare(const s16 scale_table[64], IdctMatrix& m);

// Decodes one block from the parameter halfwords in[pos..n) with the
// quantization table q (stream order) into out (cleared first) and advances
// pos past the halfwords it consumed. Returns false, leaving out cleared,
// when no halfword remains (the block finds no data).
bool decode_block(const s16* in, u32 n, u32& pos, const u8 q[64], Block& out);

// Inverse DCT in place; the result holds pixels in -128..127.
//
// Range: coefficients are clamped to -16384..16383 and S entries are 16-bit
// values shifted right by 3, so no sum of eight products exceeds 2^29 in
// either pass; 32-bit accumulators and 16-bit intermediates never overflow.
void idct(const IdctMatrix& m, Block& b);
void idct_reference(const s16 scale_table[64], Block& b);

// One group of eight pixels of a row: eight luminance values and the four
// chroma samples under them (each serves two pixels) to the R, G and B
// components in -128..127.
void colour_group(const s16* y8, const s16* cr4, const s16* cb4, s16* r8, s16* g8, s16* b8);
void colour_group_reference(const s16* y8, const s16* cr4, const s16* cb4, s16* r8, s16* g8, s16* b8);

// The same group as 24 bytes R, G, B, each XORed with xor_mask (0x80 for
// unsigned output, 0 for signed).
void rgb24_group(const s16* y8, const s16* cr4, const s16* cb4, u8 xor_mask, u8* out24);
void rgb24_group_reference(const s16* y8, const s16* cr4, const s16* cb4, u8 xor_mask, u8* out24);

// The same group as eight little-endian 15-bit pixels (16 bytes), each XORed
// with xor15 (0x8000 sets bit 15, 0x4210 makes the components signed).
void rgb15_group(const s16* y8, const s16* cr4, const s16* cb4, u16 xor15, u8* out16);

// A whole 16x16 macroblock from its six decoded blocks (Cr, Cb, Y1..Y4).
// 24-bit: 768 bytes. 15-bit: 512 bytes; xor15 is XORed into every pixel.
void macroblock_rgb24(const Block blocks[6], u8 xor_mask, u8* out);
void macroblock_rgb15(const Block blocks[6], u16 xor15, u8* out);

// One unsigned 8-bit component to its 5-bit form.
constexpr u32 to5(u32 u) {
    const u32 v = ((u & 0xFC) + 4) >> 3;
    return v > 31 ? 31 : v;
}

// Runs the fast forms against the reference forms on fixed generated inputs;
// true when every result agrees.
bool self_test();

}  // namespace mdec
