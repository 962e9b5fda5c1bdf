// SPU ADPCM: encoder for the demo's sound effect and the documented decoder
// it is checked against.
#pragma once

#include <cstdint>
#include <vector>

// Encodes 16-bit mono samples into 16-byte blocks of 28 samples. The first
// block carries the loop-start flag and the last the loop-end flag (a
// one-shot: the voice is released when it gets there).
std::vector<uint8_t> adpcm_encode(const std::vector<int16_t>& samples);
// Decodes blocks as the SPU does (filters 0..4, shift 0..12, clamped).
std::vector<int16_t> adpcm_decode(const std::vector<uint8_t>& blocks);
