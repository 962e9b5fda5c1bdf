// A small SPU ADPCM encoder (for tests and the spu_play tool): every 28
// samples become one 16-byte block, with the filter and shift chosen by trying
// all of them against an exact replica of the decoder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace adpcm {

inline constexpr int kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

// Block flags.
inline constexpr uint8_t FLAG_END = 1;
inline constexpr uint8_t FLAG_REPEAT = 2;
inline constexpr uint8_t FLAG_LOOP_START = 4;

struct Predictor {
    int h1 = 0;  // newest output
    int h2 = 0;
};

// Decodes one nibble exactly as the SPU does.
inline int decode_nibble(int nibble, int shift, int filter, Predictor& p) {
    const int raw = static_cast<int16_t>(static_cast<uint16_t>(nibble << 12)) >> shift;
    int s = raw + ((kFilters[filter][0] * p.h1 + kFilters[filter][1] * p.h2 + 32) >> 6);
    s = std::clamp(s, -0x8000, 0x7FFF);
    p.h2 = p.h1;
    p.h1 = s;
    return s;
}

// Encodes 28 samples (missing ones are 0) into `out`, updating the predictor
// with the decoded values so the next block continues from them.
inline void encode_block(const int16_t* in, int count, uint8_t flags, Predictor& p, uint8_t* out) {
    int best_filter = 0, best_shift = 0;
    int64_t best_error = INT64_MAX;
    for (int filter = 0; filter < 5; ++filter) {
        for (int shift = 0; shift <= 12; ++shift) {
            Predictor t = p;
            int64_t error = 0;
            for (int i = 0; i < 28 && error < best_error; ++i) {
                const int target = i < count ? in[i] : 0;
                const int predicted = (kFilters[filter][0] * t.h1 + kFilters[filter][1] * t.h2 + 32) >> 6;
                int best_n = 0;
                int64_t best_e = INT64_MAX;
                for (int n = -8; n <= 7; ++n) {
                    const int s = std::clamp(((n * 4096) >> shift) + predicted, -0x8000, 0x7FFF);
                    const int64_t e = static_cast<int64_t>(s - target) * (s - target);
                    if (e < best_e) {
                        best_e = e;
                        best_n = n;
                    }
                }
                decode_nibble(best_n & 0xF, shift, filter, t);
                error += best_e;
            }
            if (error < best_error) {
                best_error = error;
                best_filter = filter;
                best_shift = shift;
            }
        }
    }
    out[0] = static_cast<uint8_t>(best_filter << 4 | best_shift);
    out[1] = flags;
    for (int i = 0; i < 28; ++i) {
        const int target = i < count ? in[i] : 0;
        const int predicted = (kFilters[best_filter][0] * p.h1 + kFilters[best_filter][1] * p.h2 + 32) >> 6;
        int best_n = 0;
        int64_t best_e = INT64_MAX;
        for (int n = -8; n <= 7; ++n) {
            const int s = std::clamp(((n * 4096) >> best_shift) + predicted, -0x8000, 0x7FFF);
            const int64_t e = static_cast<int64_t>(s - target) * (s - target);
            if (e < best_e) {
                best_e = e;
                best_n = n;
            }
        }
        decode_nibble(best_n & 0xF, best_shift, best_filter, p);
        uint8_t& byte = out[2 + i / 2];
        if (i & 1)
            byte = static_cast<uint8_t>(byte | (best_n & 0xF) << 4);
        else
            byte = static_cast<uint8_t>(best_n & 0xF);
    }
}

// Encodes a whole sample. With `loop` the first block starts the loop and the
// last one repeats it; otherwise the last block ends the sound.
inline std::vector<uint8_t> encode(const std::vector<int16_t>& samples, bool loop) {
    const size_t blocks = std::max<size_t>(1, (samples.size() + 27) / 28);
    std::vector<uint8_t> out(blocks * 16, 0);
    Predictor p;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t flags = 0;
        if (loop && b == 0) flags |= FLAG_LOOP_START;
        if (b + 1 == blocks) flags |= loop ? FLAG_END | FLAG_REPEAT : FLAG_END;
        const size_t first = b * 28;
        const int count = static_cast<int>(std::min<size_t>(28, samples.size() > first ? samples.size() - first : 0));
        encode_block(samples.data() + std::min(first, samples.size()), count, flags, p, &out[b * 16]);
    }
    return out;
}

// Decodes a whole sample (ignoring flags) for round-trip checks.
inline std::vector<int16_t> decode(const std::vector<uint8_t>& data) {
    std::vector<int16_t> out;
    Predictor p;
    for (size_t b = 0; b + 16 <= data.size(); b += 16) {
        const int header = data[b];
        const int shift = std::min(header & 0xF, 12);
        const int filter = header > 0x4F ? 0 : header >> 4;
        for (int i = 0; i < 28; ++i) {
            const uint8_t byte = data[b + 2 + i / 2];
            out.push_back(static_cast<int16_t>(decode_nibble((i & 1) ? byte >> 4 : byte & 0xF, shift, filter, p)));
        }
    }
    return out;
}

}  // namespace adpcm
