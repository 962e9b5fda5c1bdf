// SHA-256 compression with the x86 SHA extensions: two rounds per
// sha256rnds2, the message schedule through sha256msg1/sha256msg2.
#include "core/hash/sha256_blocks.h"

#if defined(__x86_64__)

#include <cpuid.h>
#include <immintrin.h>

// Runs SHA-256 compression on the x86 SHA instructions and reports whether the CPU has them. The
// state is repacked once before the block loop and once after it, while a ring of four vectors
// holds the latest 16 schedule words. On other targets the check answers false and the block
// function forwards to the portable form.
bool sha256_hardware_available() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9);
    const bool sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = b & (1u << 29);
    return ssse3 && sse41 && sha;
}

__attribute__((target("sha,sse4.1,ssse3"))) void sha256_blocks_hardware(u32 h[8], const u8* data,
                                                                          size_t blocks) {
    // Reverses the bytes within each 32-bit lane, as message words are big-endian.
    const __m128i BYTE_SWAP = _mm_set_epi64x(0x0C0D0E0F08090A0Bll, 0x0405060700010203ll);

    // The instructions keep the state as ABEF and CDGH.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0xB1);
    __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)), 0x1B);
    // Must come before the blend below, which overwrites the EFGH half that abef needs.
    __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
    cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);

    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abef_start = abef;
        const __m128i cdgh_start = cdgh;
        __m128i w[4];
#pragma GCC unroll 16
        for (int i = 0; i < 16; ++i) {
            if (i < 4) {
                w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)),
                                        BYTE_SWAP);
            } else {
                // W[t] = W[t-16] + s0(W[t-15]) + W[t-7] + s1(W[t-2]), four at a time.
                const __m128i prev = w[(i - 1) & 3];
                // The slot being replaced holds W[t-16] to W[t-13], which no later step needs.
                __m128i x = _mm_sha256msg1_epu32(w[i & 3], w[(i - 3) & 3]);
                x = _mm_add_epi32(x, _mm_alignr_epi8(prev, w[(i - 2) & 3], 4));
                // Finishes s1, including for the upper two words, which depend on the two new
                // lower ones.
                w[i & 3] = _mm_sha256msg2_epu32(x, prev);
            }
            __m128i msg = _mm_add_epi32(w[i & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(SHA256_K + 4 * i)));
            // Two rounds turn the old ABEF into the new CDGH, so the variables swap roles here and
            // the second call swaps them back.
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
            // The instruction reads only the low two words, so the upper pair moves down.
            msg = _mm_shuffle_epi32(msg, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
        }
        abef = _mm_add_epi32(abef, abef_start);
        cdgh = _mm_add_epi32(cdgh, cdgh_start);
    }

    // Undoes the packing, back to a to d and e to h in memory order.
    tmp = _mm_shuffle_epi32(abef, 0x1B);
    cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_blend_epi16(tmp, cdgh, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), _mm_alignr_epi8(cdgh, tmp, 8));
}

#else

bool sha256_hardware_available() { return false; }
void sha256_blocks_hardware(u32 h[8], const u8* data, size_t blocks) { sha256_blocks_portable(h, data, blocks); }

#endif
