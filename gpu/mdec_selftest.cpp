// Power-on self-test of the MDEC's fast arithmetic: the inverse DCT and the
// 24-bit colour conversion are run on fixed generated inputs and compared
// with their reference forms.
#include <cstring>

#include "gpu/mdec_dsp.h"

namespace mdec {
namespace {

// A fixed pseudo-random sequence (xorshift32).
struct Sequence {
    u32 state = 0x1234567u;
    u32 next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    s32 in_range(s32 lo, s32 hi) { return lo + static_cast<s32>(next() % static_cast<u32>(hi - lo + 1)); }
};

bool idct_agrees(const s16 scale[64], const IdctMatrix& m, const Block& in) {
    Block fast = in, reference = in;
    idct(m, fast);
    idct_reference(scale, reference);
    return std::memcmp(fast.v, reference.v, sizeof fast.v) == 0;
}

bool colour_agrees(Sequence& seq, u8 xor_mask) {
    s16 y8[8], cr4[4], cb4[4];
    // Mostly full range, sometimes pinned to the extremes where the 9-bit
    // wrap and the clamps act.
    auto sample = [&]() -> s16 {
        const u32 pick = seq.next() % 8;
        if (pick == 0) return -128;
        if (pick == 1) return 127;
        return static_cast<s16>(seq.in_range(-128, 127));
    };
    for (auto& v : y8) v = sample();
    for (auto& v : cr4) v = sample();
    for (auto& v : cb4) v = sample();
    u8 fast[24], reference[24];
    rgb24_group(y8, cr4, cb4, xor_mask, fast);
    rgb24_group_reference(y8, cr4, cb4, xor_mask, reference);
    return std::memcmp(fast, reference, sizeof fast) == 0;
}

}  // namespace

bool self_test() {
    s16 scale[64];
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) scale[8 * r + c] = static_cast<s16>(-1024 + 256 * (((c - r) % 9 + 9) % 9));
    IdctMatrix m;
    idct_prepare(scale, m);

    Sequence seq;
    for (int dc = 0; dc < 8; ++dc) {
        Block b = {};
        b.v[0] = static_cast<s16>(100 * dc);
        if (!idct_agrees(scale, m, b)) return false;
    }
    for (int n = 0; n < 504; ++n) {
        Block b = {};
        if (n % 4 == 0) {
            // Loud blocks: every coefficient large, with signs that follow
            // one row and one column of the matrix, so the sums grow past
            // the output range and the 9-bit wrap and the clamps act.
            const u32 row = seq.next() % 8, col = seq.next() % 8;
            for (int i = 0; i < 8; ++i)
                for (int j = 0; j < 8; ++j) {
                    const bool positive = (scale[8 * row + j] >= 0) == (scale[8 * col + i] >= 0);
                    const s32 v = seq.in_range(8192, 16383);
                    b.v[8 * i + j] = static_cast<s16>(positive ? v : -v);
                }
        } else {
            // From a single coefficient up to a full block; a third of them
            // use small values like real movie data.
            const int count = 1 + static_cast<int>(seq.next() % 64);
            const bool small = seq.next() % 3 == 0;
            for (int i = 0; i < count; ++i) {
                const u32 at = seq.next() % 64;
                b.v[at] = static_cast<s16>(small ? seq.in_range(-64, 63) : seq.in_range(-16384, 16383));
            }
        }
        if (!idct_agrees(scale, m, b)) return false;
    }
    for (int n = 0; n < 256; ++n)
        if (!colour_agrees(seq, 0x80)) return false;
    for (int n = 0; n < 64; ++n)
        if (!colour_agrees(seq, 0)) return false;
    return true;
}

}  // namespace mdec
