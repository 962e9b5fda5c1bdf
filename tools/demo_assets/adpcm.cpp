// SPU ADPCM encoder and decoder (see adpcm.h). The encoder tries every
// filter and shift for each block, running the decoder's own arithmetic, and
// keeps the choice with the smallest squared error.
#include "adpcm.h"

#include <algorithm>
#include <cstdint>

namespace {

// Predictor weights in 64ths for the last output and the one before it, indexed together by
// filter. Filter 0 predicts nothing.
constexpr int kPos[5] = {0, 60, 115, 98, 122};
constexpr int kNeg[5] = {0, 0, -52, -55, -60};

int clamp16(int v) { return std::clamp(v, -0x8000, 0x7FFF); }

// One decoded sample from a nibble and the two previous outputs.
int decode_one(int nibble, int shift, int filter, int old, int older) {
    // Shifting by 12 puts the nibble's sign bit at bit 15, so 0xF becomes -4096, and a shift of 4
    // makes it -256.
    const int s = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift;
    return clamp16(s + (old * kPos[filter] + older * kNeg[filter] + 32) / 64);
}

// old and older are the decoder's last two outputs after the block, needed to start the next one.
struct Trial {
    uint8_t nibbles[28];
    int old, older;
    int64_t error;
};

Trial try_block(const int16_t* in, int shift, int filter, int old, int older) {
    Trial t{};
    for (int i = 0; i < 28; ++i) {
        // Must stay the same expression as in decode_one, or the chosen nibbles would no longer
        // fit what the decoder does.
        const int predicted = (old * kPos[filter] + older * kNeg[filter] + 32) / 64;
        const int residual = in[i] - predicted;
        // Nibble n decodes to (n << 12) >> shift; pick the nearest in range.
        const int scaled = shift <= 12 ? (residual << shift) : residual;
        // Rounds to the nearest step, halves away from zero: 6000 gives 1 and 6144 gives 2.
        int n = (scaled + (scaled >= 0 ? 0x800 : -0x800)) / 0x1000;
        n = std::clamp(n, -8, 7);
        const int out = decode_one(n & 0xF, shift, filter, old, older);
        t.nibbles[i] = static_cast<uint8_t>(n & 0xF);
        // Widened first, because a difference of 65535 squared does not fit in 32 bits.
        t.error += static_cast<int64_t>(out - in[i]) * (out - in[i]);
        older = old;
        old = out;
    }
    t.old = old;
    t.older = older;
    return t;
}

}  // namespace

std::vector<uint8_t> adpcm_encode(const std::vector<int16_t>& samples) {
    // Rounds up, so 29 samples take two blocks. Empty input still yields one silent block.
    const size_t blocks = std::max<size_t>(1, (samples.size() + 27) / 28);
    std::vector<uint8_t> out(blocks * 16, 0);
    int old = 0, older = 0;
    for (size_t b = 0; b < blocks; ++b) {
        int16_t in[28] = {};
        for (size_t i = 0; i < 28 && b * 28 + i < samples.size(); ++i) in[i] = samples[b * 28 + i];
        Trial best{};
        int best_shift = 0, best_filter = 0;
        best.error = INT64_MAX;
        for (int filter = 0; filter < 5; ++filter)
            for (int shift = 0; shift <= 12; ++shift) {
                const Trial t = try_block(in, shift, filter, old, older);
                // Strictly less, so on a tie the lowest filter, then the lowest shift, wins.
                if (t.error < best.error) {
                    best = t;
                    best_shift = shift;
                    best_filter = filter;
                }
            }
        uint8_t* block = &out[b * 16];
        block[0] = static_cast<uint8_t>(best_filter << 4 | best_shift);
        // The first block gets 0x04 and the last 0x01; a single block gets both, 0x05.
        block[1] = static_cast<uint8_t>((b == 0 ? 0x04 : 0) | (b + 1 == blocks ? 0x01 : 0));
        for (int i = 0; i < 14; ++i) block[2 + i] = static_cast<uint8_t>(best.nibbles[2 * i] | best.nibbles[2 * i + 1] << 4);
        // Carries on from the winning trial only, as the decoder will.
        old = best.old;
        older = best.older;
    }
    return out;
}

std::vector<int16_t> adpcm_decode(const std::vector<uint8_t>& blocks) {
    std::vector<int16_t> out;
    int old = 0, older = 0;
    // An incomplete block at the end is ignored.
    for (size_t b = 0; b + 16 <= blocks.size(); b += 16) {
        // Limits shifts 13 to 15 to 12; the next line keeps the filter within the five table
        // entries.
        const int shift = std::min(blocks[b] & 0xF, 12);
        const int filter = std::min(blocks[b] >> 4 & 7, 4);
        for (int i = 0; i < 28; ++i) {
            // Even samples sit in the low nibble: sample 5 is the high nibble of byte 4 of the
            // block.
            const int nibble = blocks[b + 2 + i / 2] >> (i & 1 ? 4 : 0) & 0xF;
            const int s = decode_one(nibble, shift, filter, old, older);
            out.push_back(static_cast<int16_t>(s));
            older = old;
            old = s;
        }
    }
    return out;
}
