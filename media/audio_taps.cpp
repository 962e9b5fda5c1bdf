// Audio taps and the audio event ring.
#include "media/audio_taps.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "media/audio_levels_avx2.h"
#include "media/spu.h"
#include "platform/host_cpu.h"

namespace {

// Measures the loudness of 16-bit stereo audio at a few tap points and logs audio events in a
// ring, all in the single g_diag state. Samples go from audio_tap_record through audio_levels,
// which picks the widest vector step the host and the count allow, to audio_tap_add, which adds to
// the tap's running totals. audio_event_record stamps each event with tap 0's frame count and the
// number last given to audio_set_frame, so both should be current before an event is recorded.
// Snapshots and event copies read the same state, and a reset clears the statistics but not the
// rates.
struct Tap {
    u64 frames;
    u64 nonzero;
    u64 audible;
    s32 peak;
    u32 rate;
};

struct AudioDiag {
    Tap taps[AUDIO_TAP_COUNT];
    std::unique_ptr<AudioEvent[]> ring;  // 16 MiB, allocated at the first event
    // Serves as the next event's sequence number and, modulo the ring size, as its slot.
    u64 total;
    u32 frame;
    u64 pump_calls, pump_skips, underruns, mutes, unmutes;
    u32 hiwater;
    u32 lowater;
    // Tells a real low of 0 from no reading yet; without it the minimum would start at 0 and stay
    // there.
    bool lowater_set;
};
AudioDiag g_diag{};  // a tap rate of 0 reads as 44,100

// A frame's samples as unsigned magnitudes: |x| as a 16-bit lane reads as
// unsigned (-32768 gives 0x8000, which is 32768). A frame is silent when its
// 32-bit lane is 0 and quiet when neither magnitude is above 256, that is when
// the magnitudes less 256, saturated at 0, leave the lane 0. The vector steps
// count silent and quiet frames (a compare's all-ones lane subtracted adds 1)
// and take the peak; the caller counts the rest a frame at a time.

#if defined(__SSE2__)
// Four frames a step. Without an unsigned 16-bit max, the peak is taken on the
// magnitudes with their top bit flipped, which signed compares order alike.
u32 levels_sse2(const s16* stereo_frames, u32 count, AudioLevels& r) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i flip = _mm_set1_epi16(static_cast<s16>(0x8000));
    const __m128i limit = _mm_set1_epi16(256);
    // The flipped form of magnitude 0 is the lowest signed 16-bit value, so top starts below every
    // other magnitude.
    __m128i silent = zero, quiet = zero, top = flip;
    u32 i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(stereo_frames + i * 2));
        // The subtraction wraps, so -32768 negates to itself and stays 0x8000; -300 gives
        // max(-300, 300) = 300.
        const __m128i a = _mm_max_epi16(x, _mm_sub_epi16(zero, x));
        top = _mm_max_epi16(top, _mm_xor_si128(a, flip));
        silent = _mm_sub_epi32(silent, _mm_cmpeq_epi32(x, zero));
        // Samples 300 and 10 leave 44 and 0, so the lane is not quiet; 256 and 10 leave 0 and 0,
        // which is, as with the m > 256 test of the scalar loop.
        quiet = _mm_sub_epi32(quiet, _mm_cmpeq_epi32(_mm_subs_epu16(a, limit), zero));
    }
    auto lane_sum = [](__m128i v) {
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
        return static_cast<u32>(_mm_cvtsi128_si32(v));
    };
    top = _mm_max_epi16(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(1, 0, 3, 2)));
    top = _mm_max_epi16(top, _mm_shuffle_epi32(top, _MM_SHUFFLE(2, 3, 0, 1)));
    // Brings each lane's right sample down beside its left one, so the low 16 bits end up with the
    // peak of both channels.
    top = _mm_max_epi16(top, _mm_srli_epi32(top, 16));
    r.nonzero = i - lane_sum(silent);
    r.audible = i - lane_sum(quiet);
    // The XOR undoes the flip and the u16 cast drops the unused upper half: 0x812C becomes 0x012C,
    // a peak of 300.
    r.peak = static_cast<u16>(_mm_cvtsi128_si32(top) ^ 0x8000);
    return i;
}

// Eight frames a step, two steps a round.
__attribute__((target("avx2"))) u32 levels_avx2(const s16* stereo_frames, u32 count, AudioLevels& r) {
    AudioLevelsAvx2 acc;
    audio_levels_avx2_start(acc);
    // For 29 frames i is 24, or three vectors: one goes first and two form a round, and the caller
    // counts the last 5. The loop below stops only when p equals end, so an even number of vectors
    // must be left for it.
    const u32 i = count / 8 * 8;
    const __m256i* p = reinterpret_cast<const __m256i*>(stereo_frames);
    const __m256i* end = p + i / 8;
    if (i % 16) audio_levels_avx2_add(acc, _mm256_loadu_si256(p++));  // the odd step first
    for (; p != end; p += 2) {
        audio_levels_avx2_add(acc, _mm256_loadu_si256(p));
        audio_levels_avx2_add(acc, _mm256_loadu_si256(p + 1));
    }
    r = audio_levels_avx2_end(acc, i);
    return i;
}

bool levels_avx2_allowed = true;
#endif

}  // namespace

void audio_levels_allow_avx2_for_tests(bool allow) {
#if defined(__SSE2__)
    levels_avx2_allowed = allow;
#else
    (void)allow;
#endif
}

AudioLevels audio_levels(const s16* stereo_frames, u32 count) {
    AudioLevels r{0, 0, 0};
    u32 i = 0;
#if defined(__SSE2__)
    // Under 8 frames the AVX2 path would have no full vector, so 4 to 7 frames go to SSE2 and
    // fewer to the scalar loop. Either path sets r as a whole, so it has to run before the loop
    // below adds the remaining frames.
    if (host_has_avx2() && levels_avx2_allowed && count >= 8)
        i = levels_avx2(stereo_frames, count, r);
    else if (count >= 4)
        i = levels_sse2(stereo_frames, count, r);
#endif
    for (; i < count; ++i) {
        const s32 m = std::max(std::abs(static_cast<s32>(stereo_frames[i * 2])),
                               std::abs(static_cast<s32>(stereo_frames[i * 2 + 1])));
        r.nonzero += m > 0;
        r.audible += m > 256;
        r.peak = std::max(r.peak, m);
    }
    return r;
}

void audio_tap_add(u32 tap, u32 count, const AudioLevels& levels) {
    if (tap >= AUDIO_TAP_COUNT) return;
    Tap& t = g_diag.taps[tap];
    t.frames += count;
    t.nonzero += levels.nonzero;
    t.audible += levels.audible;
    t.peak = std::max(t.peak, levels.peak);
}

void audio_tap_record(u32 tap, const s16* stereo_frames, s32 count) {
    // The sign is checked before the cast, since a count of -1 would turn into 4,294,967,295
    // frames.
    if (!stereo_frames || tap >= AUDIO_TAP_COUNT || count <= 0) return;
    const u32 n = static_cast<u32>(count);
    audio_tap_add(tap, n, audio_levels(stereo_frames, n));
}

void audio_tap_set_rate(u32 tap, u32 rate) {
    // A rate of 0 is ignored, so a rate once set can be replaced but not unset.
    if (tap < AUDIO_TAP_COUNT && rate != 0) g_diag.taps[tap].rate = rate;
}

u32 audio_tap_rate(u32 tap) {
    return tap < AUDIO_TAP_COUNT && g_diag.taps[tap].rate ? g_diag.taps[tap].rate : 44100;
}

u64 audio_tap_frames(u32 tap) { return tap < AUDIO_TAP_COUNT ? g_diag.taps[tap].frames : 0; }

void audio_event_record(u32 kind, u32 a, u32 b) {
    // The new entries are uninitialised; audio_events_copy reads no further back than total, so it
    // reaches only recorded ones.
    if (!g_diag.ring) g_diag.ring.reset(new AudioEvent[AUDIO_EVENT_RING]);
    AudioEvent& e = g_diag.ring[g_diag.total % AUDIO_EVENT_RING];
    e.seq = g_diag.total;
    e.smp = g_diag.taps[0].frames;
    e.frame = g_diag.frame;
    e.kind = static_cast<u16>(kind);
    e.a = static_cast<s32>(a);
    e.b = b;
    ++g_diag.total;
    switch (kind) {
        case AUDIO_EV_RENDER:
            ++g_diag.pump_calls;
            // For this kind b is the queue level that the two water marks follow.
            g_diag.hiwater = std::max(g_diag.hiwater, b);
            g_diag.lowater = g_diag.lowater_set ? std::min(g_diag.lowater, b) : b;
            g_diag.lowater_set = true;
            break;
        case AUDIO_EV_SKIP: ++g_diag.pump_skips; break;
        case AUDIO_EV_UNDERRUN: ++g_diag.underruns; break;
        case AUDIO_EV_MUTE: ++g_diag.mutes; break;
        case AUDIO_EV_UNMUTE: ++g_diag.unmutes; break;
        default: break;
    }
}

void audio_set_frame(u32 frame) { g_diag.frame = frame; }

// Keeps the tap rates, the current frame number and the ring's memory. Old events stay in the ring
// but can't be copied out once total is 0, and the next event gets sequence number 0.
void audio_taps_reset() {
    for (Tap& t : g_diag.taps) t = Tap{0, 0, 0, 0, t.rate};
    g_diag.total = 0;
    g_diag.pump_calls = g_diag.pump_skips = g_diag.underruns = g_diag.mutes = g_diag.unmutes = 0;
    g_diag.hiwater = g_diag.lowater = 0;
    g_diag.lowater_set = false;
}

void audio_taps_snapshot(AudioTapStats* out) {
    if (!out) return;
    for (u32 i = 0; i < AUDIO_TAP_COUNT; ++i) {
        out->frames[i] = g_diag.taps[i].frames;
        out->nonzero[i] = g_diag.taps[i].nonzero;
        out->audible[i] = g_diag.taps[i].audible;
        out->peak[i] = g_diag.taps[i].peak;
    }
    out->pump_calls = g_diag.pump_calls;
    out->pump_skips = g_diag.pump_skips;
    out->underruns = g_diag.underruns;
    out->queue_hiwater = g_diag.hiwater;
    out->queue_lowater = g_diag.lowater_set ? g_diag.lowater : 0;
    out->mutes = g_diag.mutes;
    out->unmutes = g_diag.unmutes;
    out->events_total = g_diag.total;
}

u64 audio_event_count() { return g_diag.total; }

// Copies the newest events, oldest first, and returns how many. With a total of 524,290 and n = 4,
// first is 524,286 and the slots read are 524,286, 524,287, 0 and 1. With no events yet the count
// is 0, so the unallocated ring is not touched.
u32 audio_events_copy(AudioEvent* out, u32 n) {
    if (!out) return 0;
    const u64 count = std::min<u64>({n, g_diag.total, AUDIO_EVENT_RING});
    const u64 first = g_diag.total - count;
    for (u64 i = 0; i < count; ++i) out[i] = g_diag.ring[(first + i) % AUDIO_EVENT_RING];
    return static_cast<u32>(count);
}

const char* audio_event_name(u32 kind) {
    static const char* const names[] = {"?",      "REG",     "RENDER",  "SKIP",    "UNDERRUN", "MUTE",
                                        "UNMUTE", "CD_PUSH", "DMA",     "XA_ZERO", "SINK_DROP"};
    // The kind is the index into the table: 10 gives SINK_DROP, and 11 or more gives "?".
    return kind < sizeof names / sizeof names[0] ? names[kind] : "?";
}

int audio_wav_dump(u32, const char*) { return -1; }
