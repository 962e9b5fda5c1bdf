// The level statistics of stereo frames eight frames a step on AVX2, as
// audio_levels counts them: a frame is silent when its 32-bit lane is 0 and
// quiet when neither magnitude is above 256; the peak is the highest
// magnitude (|-32768| reads as 32768 unsigned). Shared by the passes that
// read frames and those that make them.
#pragma once

#if defined(__SSE2__)
#include <immintrin.h>

#include "media/audio_taps.h"

struct AudioLevelsAvx2 {
    __m256i silent, quiet, top;
};

__attribute__((target("avx2"))) inline void audio_levels_avx2_start(AudioLevelsAvx2& s) {
    s.silent = s.quiet = s.top = _mm256_setzero_si256();
}

// Those of the eight stereo frames whose 32-bit lanes in `counted` are all ones.
__attribute__((target("avx2"))) inline void audio_levels_avx2_add_lanes(AudioLevelsAvx2& s, __m256i frames,
                                                                         __m256i counted) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_and_si256(_mm256_abs_epi16(frames), counted);
    s.top = _mm256_max_epu16(s.top, a);
    s.silent = _mm256_sub_epi32(s.silent, _mm256_and_si256(_mm256_cmpeq_epi32(frames, zero), counted));
    s.quiet = _mm256_sub_epi32(
        s.quiet, _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_subs_epu16(a, _mm256_set1_epi16(256)), zero), counted));
}

// Eight stereo frames, all counted (the compiler drops the masks).
__attribute__((target("avx2"))) inline void audio_levels_avx2_add(AudioLevelsAvx2& s, __m256i frames) {
    audio_levels_avx2_add_lanes(s, frames, _mm256_set1_epi32(-1));
}

// The levels of the `count` frames added.
__attribute__((target("avx2"))) inline AudioLevels audio_levels_avx2_end(const AudioLevelsAvx2& s, u32 count) {
    __m128i sl = _mm_add_epi32(_mm256_castsi256_si128(s.silent), _mm256_extracti128_si256(s.silent, 1));
    __m128i qu = _mm_add_epi32(_mm256_castsi256_si128(s.quiet), _mm256_extracti128_si256(s.quiet, 1));
    sl = _mm_add_epi32(sl, _mm_shuffle_epi32(sl, _MM_SHUFFLE(1, 0, 3, 2)));
    sl = _mm_add_epi32(sl, _mm_shuffle_epi32(sl, _MM_SHUFFLE(2, 3, 0, 1)));
    qu = _mm_add_epi32(qu, _mm_shuffle_epi32(qu, _MM_SHUFFLE(1, 0, 3, 2)));
    qu = _mm_add_epi32(qu, _mm_shuffle_epi32(qu, _MM_SHUFFLE(2, 3, 0, 1)));
    // The highest of eight lanes: the unsigned minimum of their complements.
    __m128i t = _mm_max_epu16(_mm256_castsi256_si128(s.top), _mm256_extracti128_si256(s.top, 1));
    t = _mm_minpos_epu16(_mm_xor_si128(t, _mm_set1_epi16(-1)));
    return AudioLevels{count - static_cast<u32>(_mm_cvtsi128_si32(sl)), count - static_cast<u32>(_mm_cvtsi128_si32(qu)),
                       static_cast<u16>(~_mm_cvtsi128_si32(t))};
}
#endif
