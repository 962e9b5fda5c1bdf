// Test side of the MDEC: an encoder that turns pictures into run-length coded
// DCT blocks, a straightforward floating-point reference decoder, and helpers
// that drive the device through its ports.
#pragma once

#include <cstddef>
#include <vector>

#include "kelvane/types.h"

namespace mdec_test {

inline constexpr u32 kDataPort = 0x1F801820;
inline constexpr u32 kStatusPort = 0x1F801824;

// The quantization table nearly all software uploads (stream order).
extern const u8 kStdQuant[64];
// The standard IDCT scale table as uploaded with command 3 (row = frequency).
const s16* std_scale();

struct Rgb {
    int r, g, b;
};

// A picture w x h (multiples of 16), row-major, encoded macroblock by
// macroblock, left to right, top to bottom, with quantizer scale qs.
std::vector<u16> encode_colour(const std::vector<Rgb>& picture, int w, int h, int qs);
// A picture w x h (multiples of 8) of 0..255 luminance, block by block.
std::vector<u16> encode_mono(const std::vector<int>& picture, int w, int h, int qs);

// Reference decode of one block's halfwords (from `pos`) into 64 pixels in
// -128..127 (row-major), using JPEG's zigzag and a floating-point IDCT.
// Returns false when no halfword remains.
// With `scale`, the inverse DCT uses that table as a program uploads it with
// command 3 (row u = frequency, column x = position, 32768 = 1.0) instead of
// the standard basis.
bool reference_block(const std::vector<u16>& stream, size_t& pos, const u8 quant[64], int out[64],
                     const s16* scale = nullptr);
// Reference decode of colour macroblocks: per macroblock 256 pixels of
// unsigned R, G, B in 0..255, in output order.
std::vector<Rgb> reference_colour(const std::vector<u16>& stream, const u8 quant_luma[64],
                                  const u8 quant_chroma[64]);

// Device helpers.
void upload_quant(const u8 luma[64], const u8* chroma);  // chroma may be null
void upload_scale(const s16 scale[64]);
void upload_standard_tables();
// Packs halfwords into words (odd counts padded with 0xFE00).
std::vector<u32> pack_words(const std::vector<u16>& halfwords);
// Decode command with flag bits (depth, signed, bit 15) through the data port,
// then reads every pending output byte.
std::vector<u8> decode(u32 flags, const std::vector<u16>& halfwords);
std::vector<u8> read_all_output();

// Command flag bits.
inline constexpr u32 kCmdDecode = 0x20000000;
inline constexpr u32 kDepth4 = 0u << 27, kDepth8 = 1u << 27, kDepth24 = 2u << 27, kDepth15 = 3u << 27;
inline constexpr u32 kSigned = 1u << 26;
inline constexpr u32 kBit15 = 1u << 25;

}  // namespace mdec_test
