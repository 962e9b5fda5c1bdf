/*
 * Encodes samples by exhaustive search: encode_unit imitates the decoder for each filter and range
 * and keeps the closest result. xa_encode_sector calls it for eight units per group and packs them
 * in pairs, one in the low nibbles and one in the high. The history links units and sectors, so
 * one stream needs one encoder and its sectors in order.
 */
#include "media/cdrom/xa_encoder_support.h"

#include <algorithm>
#include <cmath>

namespace cdrom_test {

namespace {

// Weights of the last two decoded samples, in 64ths.
constexpr s32 kK0[4] = {0, 60, 115, 98};
constexpr s32 kK1[4] = {0, 0, -52, -55};

struct Unit {
    u8 header = 0;
    u8 nibbles[28] = {};
};

// Tries every filter and range on 28 samples; keeps the least squared error.
Unit encode_unit(const s16* x, int stride, s32 history[2]) {
    Unit best;
    double best_error = -1;
    s32 best_history[2] = {};
    for (int f = 0; f < 4; ++f) {
        for (int range = 0; range <= 12; ++range) {
            // Range 12 gives steps of 1; range 0 gives steps of 4096, so nibbles -8 to 7 span
            // -32768 to 28672.
            const int shift = 12 - range;
            s32 s1 = history[0], s2 = history[1];
            Unit u;
            u.header = static_cast<u8>(f << 4 | range);
            double error = 0;
            for (int i = 0; i < 28; ++i) {
                // Adding 32 rounds to nearest: filter 1 with s1 = 100 gives 6032 >> 6 = 94.
                const s32 pred = (s1 * kK0[f] + s2 * kK1[f] + 32) >> 6;
                const double want = (static_cast<double>(x[i * stride]) - pred) / static_cast<double>(1 << shift);
                const s32 n = std::clamp(static_cast<s32>(std::lround(want)), -8, 7);
                const s32 s = std::clamp(n * (1 << shift) + pred, -32768, 32767);
                error += (static_cast<double>(x[i * stride]) - s) * (static_cast<double>(x[i * stride]) - s);
                u.nibbles[i] = static_cast<u8>(n & 0x0F);
                s2 = s1;
                // The decoded value, not the input, feeds the next prediction, so the encoder
                // stays in step with the decoder.
                s1 = s;
            }
            // Strictly less, so ties keep the earlier filter and range; silence after zero history
            // gets header 0.
            if (best_error < 0 || error < best_error) {
                best_error = error;
                best = u;
                best_history[0] = s1;
                best_history[1] = s2;
            }
        }
    }
    history[0] = best_history[0];
    history[1] = best_history[1];
    return best;
}

}  // namespace

// Reads 4032 values in either layout without checking the size of samples.
std::vector<u8> xa_encode_sector(XaEncoder& e, const std::vector<s16>& samples, bool stereo) {
    std::vector<u8> out(18 * 128, 0);
    size_t pos = 0;  // in frames (stereo) or samples (mono)
    for (int g = 0; g < 18; ++g) {
        u8* group = out.data() + g * 128;
        for (int b = 0; b < 4; ++b) {
            Unit lo, hi;
            if (stereo) {
                lo = encode_unit(samples.data() + 2 * pos, 2, e.history[0]);
                hi = encode_unit(samples.data() + 2 * pos + 1, 2, e.history[1]);
                pos += 28;
            } else {
                lo = encode_unit(samples.data() + pos, 1, e.history[0]);
                hi = encode_unit(samples.data() + pos + 28, 1, e.history[0]);
                pos += 56;
            }
            group[4 + 2 * b] = lo.header;
            group[4 + 2 * b + 1] = hi.header;
            // Sample j of pair b lands at 16 + 4j + b: j = 1, b = 2 is byte 22.
            for (int j = 0; j < 28; ++j) group[16 + j * 4 + b] = static_cast<u8>(lo.nibbles[j] | hi.nibbles[j] << 4);
        }
    }
    if (!stereo) {
        e.history[1][0] = e.history[0][0];
        e.history[1][1] = e.history[0][1];
    }
    return out;
}

}  // namespace cdrom_test
