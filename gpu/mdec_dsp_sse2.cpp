// Fast forms of the MDEC's inverse DCT and colour conversion on SSE2: 16-bit
// multiply-accumulate (pmaddwd) over whole rows, all-zero rows skipped, and
// eight pixels of a colour conversion at a time. The power-on self-test
// compares them with the reference forms in mdec_dsp.cpp.
#if defined(__SSE2__)

#include <emmintrin.h>

#include "gpu/mdec_dsp.h"

namespace mdec {
namespace {

inline __m128i load(const s16* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m128i loadu(const s16* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store(s16* p, __m128i v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }

// Bit p set when elements 2p and 2p + 1 of v are not both zero.
inline unsigned nonzero_pairs(__m128i v) {
    const unsigned zero_bytes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_setzero_si128())));
    unsigned pairs = 0;
    for (unsigned p = 0; p < 4; ++p) pairs |= ((zero_bytes >> (4 * p)) & 0xF) != 0xF ? 1u << p : 0u;
    return pairs;
}

// Adds v[2P] * St[2P][k] + v[2P+1] * St[2P+1][k] to lanes k = 0..3 (lo) and
// 4..7 (hi).
template <int P>
inline void mac_pair(const IdctMatrix& m, __m128i v, __m128i& lo, __m128i& hi) {
    const __m128i pair = _mm_shuffle_epi32(v, P * 0x55);
    lo = _mm_add_epi32(lo, _mm_madd_epi16(pair, load(m.pairs[P][0])));
    hi = _mm_add_epi32(hi, _mm_madd_epi16(pair, load(m.pairs[P][1])));
}

// Lanes k of the result: sum over j of v[j] * S[k][j], for the pairs in mask.
inline void row_products(const IdctMatrix& m, __m128i v, unsigned pairs, __m128i& lo, __m128i& hi) {
    lo = hi = _mm_setzero_si128();
    if (pairs & 1) mac_pair<0>(m, v, lo, hi);
    if (pairs & 2) mac_pair<1>(m, v, lo, hi);
    if (pairs & 4) mac_pair<2>(m, v, lo, hi);
    if (pairs & 8) mac_pair<3>(m, v, lo, hi);
}

// Bits 15-30 of x + 0x4000 (in range, so the saturating pack is exact).
inline __m128i pass1_pack(__m128i lo, __m128i hi) {
    const __m128i half = _mm_set1_epi32(0x4000);
    return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo, half), 15),
                           _mm_srai_epi32(_mm_add_epi32(hi, half), 15));
}

// Bits 15-23 of x + 0x4000 as a signed 9-bit number, clamped to -128..127.
inline __m128i pass2_pack(__m128i lo, __m128i hi) {
    const __m128i half = _mm_set1_epi32(0x4000);
    const __m128i a = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(lo, half), 8), 23);
    const __m128i b = _mm_srai_epi32(_mm_slli_epi32(_mm_add_epi32(hi, half), 8), 23);
    return _mm_max_epi16(_mm_min_epi16(_mm_packs_epi32(a, b), _mm_set1_epi16(127)), _mm_set1_epi16(-128));
}

inline void transpose8(__m128i r[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace

void idct(const IdctMatrix& m, Block& b) {
    // Pass 1: row i of the coefficients gives row i of U = column i of T.
    __m128i u[8];
    unsigned nonzero_rows = 0;
    for (int i = 0; i < 8; ++i) {
        const __m128i row = load(b.v + 8 * i);
        const unsigned pairs = nonzero_pairs(row);
        if (pairs == 0) {
            u[i] = _mm_setzero_si128();
            continue;
        }
        nonzero_rows |= 1u << i;
        __m128i lo, hi;
        row_products(m, row, pairs, lo, hi);
        u[i] = pass1_pack(lo, hi);
    }
    if (nonzero_rows == 0) return;  // all zero stays all zero

    // Element j of every row of T is zero where row j of U is: those pairs
    // are skipped for all rows (a DC-only block keeps one pair of eight).
    unsigned pairs = 0;
    for (unsigned p = 0; p < 4; ++p) pairs |= (nonzero_rows >> (2 * p)) & 3u ? 1u << p : 0u;
    transpose8(u);
    for (int i = 0; i < 8; ++i) {
        __m128i lo, hi;
        row_products(m, u[i], pairs, lo, hi);
        store(b.v + 8 * i, pass2_pack(lo, hi));
    }
}

namespace {

void colour_vectors(const s16* y8, const s16* cr4, const s16* cb4, __m128i& r, __m128i& g, __m128i& b) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi16(1);
    // Four chroma samples, each as a 32-bit lane.
    const __m128i cr = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr4)), zero);
    const __m128i cb = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb4)), zero);
    // (c, 1) pairs against (factor, 128): factor * c + 128 in 32 bits.
    const __m128i cr_one = _mm_or_si128(cr, _mm_slli_epi32(one, 16));
    const __m128i cb_one = _mm_or_si128(cb, _mm_slli_epi32(one, 16));
    const __m128i red = _mm_srai_epi32(_mm_madd_epi16(cr_one, _mm_set1_epi32(359 | 128 << 16)), 8);
    const __m128i blue = _mm_srai_epi32(_mm_madd_epi16(cb_one, _mm_set1_epi32(454 | 128 << 16)), 8);
    // -88 * cb fits 16 bits; its low five bits are dropped before the sum.
    const __m128i cb88 = _mm_and_si128(_mm_mullo_epi16(cb, _mm_set1_epi16(-88)), _mm_set1_epi32(0xFFE0));
    const __m128i green_pair = _mm_or_si128(cb88, _mm_slli_epi32(cr, 16));  // (cb88, cr)
    const __m128i green = _mm_srai_epi32(
        _mm_add_epi32(_mm_madd_epi16(green_pair, _mm_set1_epi32(static_cast<int>(0xFF490001u))), _mm_set1_epi32(128)), 8);

    // The four terms, each doubled for the two pixels it serves.
    auto spread = [](__m128i t) {
        const __m128i packed = _mm_packs_epi32(t, t);
        return _mm_unpacklo_epi16(packed, packed);
    };
    const __m128i y = loadu(y8);
    // Sum wrapped to 9 bits with sign, then clamped.
    auto finish = [&](__m128i term) {
        const __m128i sum = _mm_add_epi16(y, spread(term));
        const __m128i wrapped = _mm_srai_epi16(_mm_slli_epi16(sum, 7), 7);
        return _mm_max_epi16(_mm_min_epi16(wrapped, _mm_set1_epi16(127)), _mm_set1_epi16(-128));
    };
    r = finish(red);
    g = finish(green);
    b = finish(blue);
}

// Unsigned component (v XOR 0x80) to 5 bits: min(((u & 0xFC) + 4) >> 3, 31).
inline __m128i five_bits(__m128i v) {
    const __m128i u = _mm_add_epi16(v, _mm_set1_epi16(128));
    const __m128i q = _mm_srli_epi16(_mm_add_epi16(_mm_and_si128(u, _mm_set1_epi16(0xFC)), _mm_set1_epi16(4)), 3);
    return _mm_min_epi16(q, _mm_set1_epi16(31));
}

}  // namespace

void colour_group(const s16* y8, const s16* cr4, const s16* cb4, s16* r8, s16* g8, s16* b8) {
    __m128i r, g, b;
    colour_vectors(y8, cr4, cb4, r, g, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r8), r);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(g8), g);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b8), b);
}

void rgb15_group(const s16* y8, const s16* cr4, const s16* cb4, u16 xor15, u8* out16) {
    __m128i r, g, b;
    colour_vectors(y8, cr4, cb4, r, g, b);
    const __m128i pixels = _mm_or_si128(_mm_or_si128(five_bits(r), _mm_slli_epi16(five_bits(g), 5)),
                                        _mm_slli_epi16(five_bits(b), 10));
    // x86 is little-endian: the lanes are the output bytes in order.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out16),
                     _mm_xor_si128(pixels, _mm_set1_epi16(static_cast<s16>(xor15))));
}

}  // namespace mdec

#endif  // __SSE2__
