// MDEC bitstream encoder for the demo's still picture: colour macroblocks
// (Cr, Cb, Y1..Y4) in the run-length format the MDEC decodes, with the
// standard quantisation table.
#pragma once

#include <cstdint>
#include <vector>

struct Rgb {
    uint8_t r, g, b;
};

// Encodes a picture whose width and height are multiples of 16, macroblocks
// in column order (top to bottom, then left to right), with quantiser scale
// `scale` (1..63). The result is padded with 0xFE00 to a multiple of 32 words.
std::vector<uint16_t> mdec_encode(const std::vector<Rgb>& pixels, int width, int height, int scale);
// Decodes such a stream with the documented model (dequantisation, an
// orthonormal IDCT, the documented colour conversion), for the tests.
std::vector<Rgb> mdec_decode_reference(const std::vector<uint16_t>& stream, int width, int height);
