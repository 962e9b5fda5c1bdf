// The SPU's render clock, its per-sample mix and the output ring.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "media/audio_levels_avx2.h"
#include "media/audio_taps.h"
#include "media/spu_internal.h"
#include "platform/host_cpu.h"

namespace spu_detail {

namespace {

inline s32 clamp16(s32 v) { return std::clamp(v, -0x8000, 0x7FFF); }

// Scratch of one batch: the mixed frames (when they cannot go straight into
// the output ring), the voices-only dry mix (written only for a batch with
// voices) and the CD-audio frames the batch takes when the ring cannot lend
// them in place.
constexpr u32 kBatch = 2048;
static_assert(kBatch <= SPU_OUTPUT_RING_FRAMES);  // a batch never laps the output ring
struct BatchScratch {
    s16 frames[kBatch * 2];
    s16 voices[kBatch * 2];
    u32 cd[kBatch];
};
BatchScratch g_batch;

// The four capture buffers (CD left, CD right, voice 1, voice 3) take one
// sample each at `cap`; each write is an IRQ check of its unit.
inline void capture_write(u32 cap, const s16 (&values)[4]) {
    if (irq_armed()) {
        const u16 irq_addr = g_spu.p.regs[R_IRQ_ADDR];
        for (u32 i = 0; i < 4; ++i) {
            const u32 unit = (cap + i * 0x400) >> 3;
            if ((unit & 0xFFFF) == irq_addr) {
                irq_hit(unit);
                break;  // the flag is up: the other units cannot fire
            }
        }
    }
    for (u32 i = 0; i < 4; ++i) std::memcpy(&g_spu.ram[cap + i * 0x400], &values[i], 2);  // little-endian host
}

// What a batch reads from the registers: they cannot change while it renders
// (every register write renders up to its own time first).
struct MixPlan {
    bool cd_enable;
    bool cd_reverb;
    u16 main_reg[2];
    s32 cd_vol[2];
    u32 non;
    u32 eon;
    u64 sweeping[2];  // voice slots whose left / right volume sweeps (plan_sweeps)
    u32 noise_step;   // timer decrement
    u32 noise_period;
    bool reverb_idle;  // reverb off and no IRQ armed: every step yields silence
};

MixPlan mix_plan() {
    const SpuPersist& p = g_spu.p;
    const u16 cnt = p.regs[R_SPUCNT];
    MixPlan m{};
    m.cd_enable = spucnt::cd_enable(cnt);
    m.cd_reverb = spucnt::cd_reverb(cnt);
    m.main_reg[0] = p.regs[R_MAIN_VOL_L];
    m.main_reg[1] = p.regs[R_MAIN_VOL_R];
    m.cd_vol[0] = static_cast<s16>(p.regs[R_CD_VOL_L]);
    m.cd_vol[1] = static_cast<s16>(p.regs[R_CD_VOL_R]);
    m.non = p.regs[R_NON_LO] | static_cast<u32>(p.regs[R_NON_HI]) << 16;
    m.eon = p.regs[R_EON_LO] | static_cast<u32>(p.regs[R_EON_HI]) << 16;
    m.noise_step = spucnt::noise_step(cnt) + 4;
    m.noise_period = 0x20000 >> spucnt::noise_shift(cnt);
    return m;
}

// The voice slots whose volumes sweep. Only the voice walk steps the sweeps,
// so a batch without voices plans none.
void plan_sweeps(MixPlan& m, u32 slots) {
    for (u32 s = 0; s < slots; ++s) {
        const u16* regs = voice_regs(s);
        if (volreg::sweep(regs[V_VOL_L])) m.sweeping[0] |= u64{1} << s;
        if (volreg::sweep(regs[V_VOL_R])) m.sweeping[1] |= u64{1} << s;
    }
}

// State one batch carries from sample to sample, kept out of the SPU's
// globals so that the byte stores into sound RAM do not force it to be
// reloaded.
struct MixRun {
    u64 active;  // voice slots still sounding
    u16 noise_level;
    s32 noise_timer;
    const u32* cd;  // CD-audio frames of the batch, zero past the ring's end
    s16* frames;    // where the batch's stereo frames go
};

inline void noise_step(MixRun& run, const MixPlan& m) {
    run.noise_timer -= static_cast<s32>(m.noise_step);
    if (run.noise_timer < 0) {
        const u32 l = run.noise_level;
        const u32 bit = ((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10) ^ 1) & 1;
        run.noise_level = static_cast<u16>((l << 1) | bit);
        run.noise_timer += static_cast<s32>(m.noise_period);
        if (run.noise_timer < 0) run.noise_timer += static_cast<s32>(m.noise_period);
    }
}

// Mixes the sounding voices of one sample into the dry and reverb sums;
// out1 and out3 get voices 1 and 3 for the capture buffers.
inline void mix_voices(u32 index, bool capture, MixRun& run, const MixPlan& m, s32* dry, s32* rev, s32& out1,
                       s32& out3) {
    SpuPersist& p = g_spu.p;
    if (m.sweeping[0] | m.sweeping[1]) {
        for (int side = 0; side < 2; ++side) {
            const u16 reg = side == 0 ? V_VOL_L : V_VOL_R;
            for (u64 bits = m.sweeping[side]; bits; bits &= bits - 1) {
                const u32 s = static_cast<u32>(__builtin_ctzll(bits));
                sweep_step(p.sweeps[s], side, voice_regs(s)[reg]);
            }
        }
    }
    if (!run.active) return;
    // A plain slot loop (the voice records are then walked by pointer) over the
    // span of sounding slots.
    const u32 first = static_cast<u32>(__builtin_ctzll(run.active));
    const u32 end = 64 - static_cast<u32>(__builtin_clzll(run.active));
    for (u32 s = first; s < end; ++s) {
        if (!((run.active >> s) & 1)) continue;
        SpuVoice& v = p.voices[s];
        u16* regs = voice_regs(s);
        if (v.position >= 28) voice_fetch_block(s);
        const bool hw = s < SPU_HW_VOICES;
        const u8 mode = hw ? 0 : p.sample_modes[s - SPU_HW_VOICES];
        const bool noise = hw ? (m.non >> s) & 1 : mode & 1;
        const s32 sample = noise ? static_cast<s16>(run.noise_level) : voice_interpolate(v);
        const s32 out = clamp16((sample * v.level) >> 15);
        const s32 vol_l = current_volume(p.sweeps[s], 0, regs[V_VOL_L]);
        const s32 vol_r = current_volume(p.sweeps[s], 1, regs[V_VOL_R]);
        if (capture) shadow_record_voice(index, s, v, noise, out, vol_l, vol_r);
        voice_envelope_step(v, regs);
        if (v.phase == PHASE_RELEASE && v.level == 0) {
            v.active = 0;
            run.active &= ~(u64{1} << s);
        }
        voice_pitch_step(v, regs[V_PITCH]);
        if (s == 1) out1 = out;
        if (s == 3) out3 = out;
        if (out != 0) {
            const s32 l = (out * vol_l) >> 15;
            const s32 r = (out * vol_r) >> 15;
            dry[0] += l;
            dry[1] += r;
            if (hw ? (m.eon >> s) & 1 : (mode >> 1) & 1) {
                rev[0] += l;
                rev[1] += r;
            }
        }
    }
}

// One output sample of an enabled SPU. Voices = false when no voice sounds
// (and no shadow capture runs): the same sample without the voice walk.
template <bool Voices>
inline void render_sample(u32 index, bool capture, MixRun& run, const MixPlan& m, const ReverbPlan& reverb) {
    SpuPersist& p = g_spu.p;
    s32 main[2];
    for (int side = 0; side < 2; ++side) {
        main[side] = current_volume(p.main_sweep, side, m.main_reg[side]);
        if (volreg::sweep(m.main_reg[side])) sweep_step(p.main_sweep, side, m.main_reg[side]);
    }
    if (capture) shadow_record_main(index, static_cast<s16>(main[0] >> 1), static_cast<s16>(main[1] >> 1), true);

    s32 dry[2] = {0, 0}, rev[2] = {0, 0};
    s32 out1 = 0, out3 = 0;
    if constexpr (Voices) {
        mix_voices(index, capture, run, m, dry, rev, out1, out3);
        g_batch.voices[index * 2] = static_cast<s16>(clamp16(dry[0]));
        g_batch.voices[index * 2 + 1] = static_cast<s16>(clamp16(dry[1]));
    }

    // CD audio: consumed whenever the SPU runs, heard only with SPUCNT bit 0.
    const u32 cd = run.cd[index];
    const s32 cd_l = static_cast<s16>(cd & 0xFFFF);
    const s32 cd_r = static_cast<s16>(cd >> 16);
    if (m.cd_enable) {
        const s32 l = (cd_l * m.cd_vol[0]) >> 15;
        const s32 r = (cd_r * m.cd_vol[1]) >> 15;
        dry[0] += l;
        dry[1] += r;
        if (m.cd_reverb) {
            rev[0] += l;
            rev[1] += r;
        }
    }

    const u32 cap = p.capture_pos;
    capture_write(cap, {static_cast<s16>(cd_l), static_cast<s16>(cd_r), static_cast<s16>(out1), static_cast<s16>(out3)});
    p.capture_pos = (cap + 2) & 0x3FF;

    noise_step(run, m);

    s32 reverb_l, reverb_r;
    if (p.reverb_phase == 0) {
        p.reverb_in[0] = rev[0];
        p.reverb_in[1] = rev[1];
        reverb_l = p.reverb_out[0];
        reverb_r = p.reverb_out[1];
        p.reverb_phase = 1;
    } else {
        const s32 in_l = clamp16((p.reverb_in[0] + rev[0]) >> 1);
        const s32 in_r = clamp16((p.reverb_in[1] + rev[1]) >> 1);
        s32 new_l = 0, new_r = 0;
        if (m.reverb_idle)
            reverb_advance(reverb);
        else
            reverb_step(reverb, in_l, in_r, &new_l, &new_r);
        reverb_l = (p.reverb_out[0] + new_l) >> 1;
        reverb_r = (p.reverb_out[1] + new_r) >> 1;
        p.reverb_out[0] = new_l;
        p.reverb_out[1] = new_r;
        p.reverb_phase = 0;
    }

    if (Voices && capture) {
        const s32 cd_out_l = m.cd_enable ? (cd_l * m.cd_vol[0]) >> 15 : 0;
        const s32 cd_out_r = m.cd_enable ? (cd_r * m.cd_vol[1]) >> 15 : 0;
        shadow_record_carried(index, cd_out_l + reverb_l, cd_out_r + reverb_r);
    }

    const s32 out_l = std::min((clamp16(dry[0] + reverb_l) * main[0]) >> 15, 0x7FFF);
    const s32 out_r = std::min((clamp16(dry[1] + reverb_r) * main[1]) >> 15, 0x7FFF);
    run.frames[index * 2] = static_cast<s16>(out_l);
    run.frames[index * 2 + 1] = static_cast<s16>(out_r);
}

// Each kind of batch is a function of its own, so that one kind's loop does
// not change how the others are compiled. The run goes in and out by value.
template <bool Voices>
__attribute__((noinline)) MixRun render_samples(u32 count, bool capture, MixRun run, const MixPlan& m,
                                                const ReverbPlan& reverb) {
    for (u32 i = 0; i < count; ++i) render_sample<Voices>(i, capture, run, m, reverb);
    return run;
}

// n noise steps at once: the timer runs down by the step each sample, and the
// level moves on only on a sample that takes it below 0.
inline void noise_steps(MixRun& run, const MixPlan& m, u32 n) {
    const s32 step = static_cast<s32>(m.noise_step);
    while (n > 0) {
        if (run.noise_timer >= 0) {
            const u32 quiet = static_cast<u32>(run.noise_timer / step);  // samples that leave it >= 0
            if (quiet >= n) {
                run.noise_timer -= static_cast<s32>(n) * step;
                return;
            }
            run.noise_timer -= static_cast<s32>(quiet) * step;
            n -= quiet;
        }
        noise_step(run, m);
        --n;
    }
}

// `steps` reverb steps at once. After the first the position lies in the work
// area, and each step then moves it on by 2 modulo the area's size.
inline void reverb_advance_by(const ReverbPlan& plan, u32 steps) {
    if (steps == 0) return;
    reverb_advance(plan);
    const u64 offset = g_spu.p.reverb_pos - plan.base;
    g_spu.p.reverb_pos = plan.base + static_cast<u32>((offset + 2ull * (steps - 1)) % plan.size);
}

#if defined(__SSE2__)
bool wide_allowed = true;

bool wide_steps() { return host_has_avx2() && wide_allowed; }

#pragma GCC push_options
#pragma GCC target("avx2")
// The CD-only batch's block loop at eight frames a step.
__m256i lanes_avx2(s32 l, s32 r) {
    return _mm256_set1_epi32(static_cast<s32>((static_cast<u32>(r) << 16) | (l & 0xFFFF)));
}

// (x * v) >> 15 saturated. Unpacking and packing both keep to 128-bit halves,
// so the frames stay in order.
__m256i mul15_avx2(__m256i a, __m256i b) {
    const __m256i lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_unpacklo_epi16(lo, hi), 15),
                              _mm256_srai_epi32(_mm256_unpackhi_epi16(lo, hi), 15));
}

// (x * v) >> 15 for a v other than -32768: the product then lies in
// [-2^30, 2^30), so the result fits 16 bits and needs no saturation; its bits
// are the product's 15 to 30.
__m256i mul15_unsaturated_avx2(__m256i a, __m256i b) {
    return _mm256_or_si256(_mm256_slli_epi16(_mm256_mulhi_epi16(a, b), 1),
                           _mm256_srli_epi16(_mm256_mullo_epi16(a, b), 15));
}

// The frames out with their levels as audio_levels counts them, and the four
// capture buffers from byte `cap` on: CD left and right, and the silent voices
// 1 and 3; n is at least 8. Moves `cap` on past the frames.
// Saturating: a volume is -32768, whose product with -32768 needs the clamp.
template <bool Saturating>
void cd_only_avx2(const u32* cd, u32 n, s32 cd_vol_l, s32 cd_vol_r, s32 main_l, s32 main_r, s16* frames, u8* ram,
                  u32& cap, AudioLevels& levels) {
    const __m256i vol = lanes_avx2(cd_vol_l, cd_vol_r), main = lanes_avx2(main_l, main_r);
    // Within each 128-bit half: its four left samples, then its four right ones;
    // the quarters then go in the order 0 2 1 3, all left samples first.
    const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                           0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
    const __m128i zero = _mm_setzero_si128();
    AudioLevelsAvx2 acc;
    audio_levels_avx2_start(acc);
    // One step: its frames out, and its samples for the CD capture buffers.
    const auto step = [&](const u32* src, s16* dst, __m256i& out) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        out = Saturating ? mul15_avx2(mul15_avx2(x, vol), main)
                         : mul15_unsaturated_avx2(mul15_unsaturated_avx2(x, vol), main);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), out);
        return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(x, split), 0xD8);
    };
    // A step's capture samples at `left` in the CD-left buffer and its
    // place in the three others, where the buffers take its 16 bytes before
    // their end.
    const auto capture_within = [zero](__m256i lr, u8* left) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left), _mm256_castsi256_si128(lr));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 0x400), _mm256_extracti128_si256(lr, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 0x800), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + 0xC00), zero);
    };
    // The same one by one across the buffers' end.
    const auto capture_across = [ram](__m256i lr_vector, u32 c) {
        alignas(32) u16 lr[16];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lr), lr_vector);
        for (u32 k = 0; k < 8; ++k, c = (c + 2) & 0x3FF) {
            std::memcpy(&ram[c], &lr[k], 2);
            std::memcpy(&ram[0x400 + c], &lr[8 + k], 2);
            std::memset(&ram[0x800 + c], 0, 2);
            std::memset(&ram[0xC00 + c], 0, 2);
        }
    };
    u32 i = 0, c = cap;
    while (i + 8 <= n) {
        // The steps whose 16 bytes a buffer takes before its end.
        const u32 steps = std::min((n - i) / 8, (0x400 - c) / 16);
        const u32* src = cd + i;
        s16* dst = frames + i * 2;
        u8* left = ram + c;
#pragma GCC unroll 2
        for (const u32* end = src + steps * 8; src != end; src += 8, dst += 16, left += 16) {
            __m256i out;
            capture_within(step(src, dst, out), left);
            audio_levels_avx2_add(acc, out);
        }
        i += steps * 8;
        c = (c + steps * 16) & 0x3FF;
        if (steps == 0) {  // a step across the buffers' end
            __m256i out;
            capture_across(step(src, dst, out), c);
            audio_levels_avx2_add(acc, out);
            c = (c + 16) & 0x3FF;
            i += 8;
        }
    }
    if (i < n) {
        // The last frames: a step over the last eight, whose first `again` are
        // made a second time (to the same values) and counted once.
        const u32 again = 8 - (n - i);
        const u32 at = (c - 2 * again) & 0x3FF;
        __m256i out;
        const __m256i lr = step(cd + n - 8, frames + (n - 8) * 2, out);
        const __m256i counted = _mm256_cmpgt_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                                   _mm256_set1_epi32(static_cast<s32>(again) - 1));
        audio_levels_avx2_add_lanes(acc, out, counted);
        if (at <= 0x400 - 16)
            capture_within(lr, ram + at);
        else
            capture_across(lr, at);
        c = (at + 16) & 0x3FF;
    }
    cap = c;
    levels = audio_levels_avx2_end(acc, n);
}
#pragma GCC pop_options
#endif

// CD frames times the CD volume, clamped, times the main volume: (x * v) >> 15
// saturated is clamp16 for the first product and the cap at 0x7FFF for the
// second (which cannot fall below -0x8000).
void cd_frames_out(const u32* cd, u32 n, s32 cd_vol_l, s32 cd_vol_r, s32 main_l, s32 main_r, s16* frames) {
    u32 i = 0;
#if defined(__SSE2__)
    auto lanes = [](s32 l, s32 r) { return _mm_set1_epi32(static_cast<s32>((static_cast<u32>(r) << 16) | (l & 0xFFFF))); };
    auto mul15 = [](__m128i a, __m128i b) {
        const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
        return _mm_packs_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15),
                               _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15));
    };
    const __m128i vol = lanes(cd_vol_l, cd_vol_r), main = lanes(main_l, main_r);
    for (; i + 4 <= n; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(frames + i * 2), mul15(mul15(x, vol), main));
    }
#endif
    for (; i < n; ++i) {
        const s32 l = (static_cast<s16>(cd[i] & 0xFFFF) * cd_vol_l) >> 15;
        const s32 r = (static_cast<s16>(cd[i] >> 16) * cd_vol_r) >> 15;
        frames[i * 2] = static_cast<s16>(std::min((clamp16(l) * main_l) >> 15, 0x7FFF));
        frames[i * 2 + 1] = static_cast<s16>(std::min((clamp16(r) * main_r) >> 15, 0x7FFF));
    }
}

// The left and right halves of n CD frames into the two CD capture buffers.
void cd_capture(const u32* cd, u32 n, u8* left, u8* right) {
    u32 i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cd + i + 4));
        const __m128i l = _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16), _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
        const __m128i r = _mm_packs_epi32(_mm_srai_epi32(a, 16), _mm_srai_epi32(b, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(left + i * 2), l);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(right + i * 2), r);
    }
#endif
    for (; i < n; ++i) {
        std::memcpy(left + i * 2, &cd[i], 2);  // little-endian host
        std::memcpy(right + i * 2, reinterpret_cast<const u8*>(&cd[i]) + 2, 2);
    }
}

// The levels of the batch's frames from `begin` to `end`, counted as they were
// made (none when the two are equal).
struct CountedLevels {
    u32 begin = 0;
    u32 end = 0;
    AudioLevels levels{0, 0, 0};
};

// A batch with no voice sounding, reverb off with no IRQ armed, and fixed main
// volumes: the output is CD audio alone, so the sample loop splits into block
// loops (frames, capture buffers, noise, reverb position). The reverb's last
// output still fades over the first sample or two, which take the general path.
__attribute__((noinline)) MixRun render_cd_only(u32 count, MixRun run, const MixPlan& m, const ReverbPlan& reverb,
                                                CountedLevels& counted) {
    SpuPersist& p = g_spu.p;
    // The reverb output is 0 from the first phase-1 sample on.
    const bool fading = p.reverb_out[0] != 0 || p.reverb_out[1] != 0;
    const u32 first = std::min(count, fading ? 2u - p.reverb_phase : 0u);
    if (first) run = render_samples<false>(first, false, run, m, reverb);
    const u32 n = count - first;
    if (n == 0) return run;

    const s32 cd_vol_l = m.cd_enable ? m.cd_vol[0] : 0;
    const s32 cd_vol_r = m.cd_enable ? m.cd_vol[1] : 0;
    const s32 main_l = volreg::fixed(m.main_reg[0]), main_r = volreg::fixed(m.main_reg[1]);
    const u32* cd = run.cd + first;
    s16* frames = run.frames + first * 2;
    // Capture: CD left and right, and silent voices 1 and 3; no IRQ is armed.
    u32 cap = p.capture_pos;
    u32 done = 0;
#if defined(__SSE2__)
    if (wide_steps() && n >= 8) {
        const bool saturating = cd_vol_l == -0x8000 || cd_vol_r == -0x8000 || main_l == -0x8000 || main_r == -0x8000;
        if (saturating)
            cd_only_avx2<true>(cd, n, cd_vol_l, cd_vol_r, main_l, main_r, frames, g_spu.ram, cap, counted.levels);
        else
            cd_only_avx2<false>(cd, n, cd_vol_l, cd_vol_r, main_l, main_r, frames, g_spu.ram, cap, counted.levels);
        done = n;
        counted.begin = first;
        counted.end = count;
    }
#endif
    cd_frames_out(cd + done, n - done, cd_vol_l, cd_vol_r, main_l, main_r, frames + done * 2);
    while (done < n) {
        const u32 piece = std::min(n - done, (0x400 - cap) / 2);
        cd_capture(cd + done, piece, &g_spu.ram[cap], &g_spu.ram[0x400 + cap]);
        std::memset(&g_spu.ram[0x800 + cap], 0, piece * 2);
        std::memset(&g_spu.ram[0xC00 + cap], 0, piece * 2);
        cap = (cap + piece * 2) & 0x3FF;
        done += piece;
    }
    p.capture_pos = cap;

    noise_steps(run, m, n);

    // Reverb at half rate: a phase-0 sample latches its input, a phase-1
    // sample moves the position on; the output stays 0.
    const u32 phase = p.reverb_phase;
    reverb_advance_by(reverb, (n + phase) / 2);
    if (phase == 0 || n >= 2) {
        const u32 frame = cd[((n - 1 + phase) & 1) == 0 ? n - 1 : n - 2];  // the last phase-0 sample
        p.reverb_in[0] = m.cd_reverb ? (static_cast<s16>(frame & 0xFFFF) * cd_vol_l) >> 15 : 0;
        p.reverb_in[1] = m.cd_reverb ? (static_cast<s16>(frame >> 16) * cd_vol_r) >> 15 : 0;
    }
    p.reverb_phase = static_cast<u8>((phase + n) & 1);
    return run;
}

u64 active_voices(u32 slots) {
    const SpuVoice* v = g_spu.p.voices;
    // Most batches have no voice sounding: a run of ORs tells, before the mask
    // is built.
    s32 any = 0;
#pragma GCC unroll 24
    for (u32 s = 0; s < SPU_HW_VOICES; ++s) any |= v[s].active;
    if (slots > SPU_HW_VOICES) {
#pragma GCC unroll 24
        for (u32 s = SPU_HW_VOICES; s < SPU_VOICE_SLOTS; ++s) any |= v[s].active;
    }
    if (!any) return 0;
    u64 mask = 0;
    for (u32 s = 0; s < slots; ++s)
        if (v[s].active) mask |= u64{1} << s;
    return mask;
}

// A disabled SPU outputs silence and leaves its voices, CD audio and reverb
// where they are.
void render_disabled(s16* frames, u32 count, bool capture) {
    std::fill_n(frames, count * 2, 0);
    if (capture)
        for (u32 i = 0; i < count; ++i) shadow_record_main(i, 0, 0, false);
}

// Answers whether the voices' dry mix may hold sound (else it is not written).
bool render_enabled(s16* frames, u32 count, u32 slots, bool shadow, CountedLevels& counted) {
    SpuPersist& p = g_spu.p;
    MixPlan m = mix_plan();
    ReverbPlan reverb;
    reverb_plan(reverb);
    // The IRQ cannot become armed while a batch renders (its enable is fixed
    // and its flag only rises).
    m.reverb_idle = reverb.off && !irq_armed();
    if (!m.reverb_idle) reverb_plan_taps(reverb);
    // The batch reads its CD-audio frames in the ring when they lie there in one
    // stretch (nothing pushes while it renders), else from a copy.
    const u32* cd = cd_audio_take_in_place(count);
    if (!cd) {
        const u32 taken = cd_audio_take_block(g_batch.cd, count);
        std::fill(g_batch.cd + taken, g_batch.cd + count, 0);
        if (taken < count && m.cd_enable) cd_audio_note_underruns(count - taken);
        cd = g_batch.cd;
    }
    MixRun run{active_voices(slots), p.noise_level, p.noise_timer, cd, frames};
    const bool voices = shadow || run.active;
    if (voices) {
        plan_sweeps(m, slots);
        run = render_samples<true>(count, shadow, run, m, reverb);
    } else if (m.reverb_idle && !volreg::sweep(m.main_reg[0]) && !volreg::sweep(m.main_reg[1]))
        run = render_cd_only(count, run, m, reverb, counted);
    else
        run = render_samples<false>(count, false, run, m, reverb);
    p.noise_level = run.noise_level;
    p.noise_timer = run.noise_timer;
    return voices;
}

// Makes room in the output ring for `count` frames, dropping the oldest, and
// answers where they go in it when they fit there in one stretch (else
// nullptr). Nothing reads the ring while a batch renders, so the batch may
// mix straight into it.
s16* output_reserve(u32 count) {
    const u32 room = SPU_OUTPUT_RING_FRAMES - g_spu.out_count;
    if (count > room) {
        const u32 drop = count - room;
        spu_output_drop(drop);
        g_spu.out_overflows += drop;
    }
    const u32 w = (g_spu.out_read + g_spu.out_count) % SPU_OUTPUT_RING_FRAMES;
    return count <= SPU_OUTPUT_RING_FRAMES - w ? &g_spu.out[w * 2] : nullptr;
}

// Appends reserved frames to the output ring, copying them in unless they
// were mixed there.
void output_append(const s16* frames, u32 count) {
    const u32 w = (g_spu.out_read + g_spu.out_count) % SPU_OUTPUT_RING_FRAMES;
    if (frames != &g_spu.out[w * 2]) {
        const u32 first = std::min(count, SPU_OUTPUT_RING_FRAMES - w);
        std::copy_n(frames, first * 2, &g_spu.out[w * 2]);
        std::copy_n(frames + first * 2, (count - first) * 2, g_spu.out);
    }
    g_spu.out_count += count;
}

// The levels of the batch's frames: those counted as they were made, and the
// rest counted now.
AudioLevels batch_levels(const s16* frames, u32 count, const CountedLevels& counted) {
    if (counted.begin == counted.end) return audio_levels(frames, count);
    const AudioLevels none{0, 0, 0};
    const AudioLevels a = counted.begin ? audio_levels(frames, counted.begin) : none;
    const AudioLevels b = counted.end < count ? audio_levels(frames + counted.end * 2, count - counted.end) : none;
    const AudioLevels& c = counted.levels;
    return AudioLevels{a.nonzero + c.nonzero + b.nonzero, a.audible + c.audible + b.audible,
                       std::max({a.peak, c.peak, b.peak})};
}

void render_batch(u32 count, bool gate_open) {
    const bool shadow = shadow_enabled();
    const u32 slots = g_spu.sample_voices_in_use ? SPU_VOICE_SLOTS : SPU_HW_VOICES;
    if (shadow) shadow_begin_batch(count);
    s16* frames = gate_open ? output_reserve(count) : nullptr;
    if (!frames) frames = g_batch.frames;
    bool voices = false;
    CountedLevels counted;
    if (spucnt::enabled(g_spu.p.regs[R_SPUCNT]))
        voices = render_enabled(frames, count, slots, shadow, counted);
    else
        render_disabled(frames, count, shadow);

    const AudioLevels out = batch_levels(frames, count, counted);
    g_spu.rendered_samples += count;
    g_spu.nonsilent_samples += out.nonzero;
    g_spu.last_peak = static_cast<u32>(out.peak);
    g_spu.max_peak = std::max(g_spu.max_peak, static_cast<u32>(out.peak));

    // The shadow mix may replace the frames, which the output tap then counts.
    if (shadow) {
        spu_shadow(frames, count);
        audio_tap_record(0, frames, static_cast<s32>(count));
    } else {
        audio_tap_add(0, count, out);
    }
    if (voices)
        audio_tap_record(3, g_batch.voices, static_cast<s32>(count));
    else
        audio_tap_add(3, count, AudioLevels{0, 0, 0});
    if (gate_open) output_append(frames, count);
}

}  // namespace

void spu_mix_allow_avx2_for_tests(bool allow) {
#if defined(__SSE2__)
    wide_allowed = allow;
#else
    (void)allow;
#endif
}

}  // namespace spu_detail

using namespace spu_detail;

void spu_render() {
    const u64 now = spu_now();
    if (!g_spu.started) {
        g_spu.started = true;
        g_spu.render_base = now;
        return;
    }
    if (now < g_spu.render_base) {
        g_spu.render_base = now;
        return;
    }
    const u64 elapsed = now - g_spu.render_base;
    if (elapsed < SPU_CYCLES_PER_SAMPLE || g_spu.rendering) return;
    u64 samples = elapsed / SPU_CYCLES_PER_SAMPLE;
    g_spu.render_base += samples * SPU_CYCLES_PER_SAMPLE;
    g_spu.rendering = true;
    const bool gate_open = !g_spu.gate || g_spu.gate() == 0;
    while (samples > 0) {
        const u32 batch = static_cast<u32>(std::min<u64>(samples, kBatch));
        render_batch(batch, gate_open);
        samples -= batch;
    }
    g_spu.rendering = false;
}

void spu_set_output_gate(SpuOutputGate gate) { g_spu.gate = gate; }

s32 spu_output_available() { return static_cast<s32>(g_spu.out_count); }

u32 spu_output_read(s16* stereo_frames, u32 n) {
    const u32 count = std::min(n, g_spu.out_count);
    const u32 first = std::min(count, SPU_OUTPUT_RING_FRAMES - g_spu.out_read);
    std::copy_n(&g_spu.out[g_spu.out_read * 2], first * 2, stereo_frames);
    std::copy_n(g_spu.out, (count - first) * 2, stereo_frames + static_cast<size_t>(first) * 2);
    spu_output_drop(count);
    return count;
}

void spu_output_drop(u32 n) {
    const u32 count = std::min(n, g_spu.out_count);
    g_spu.out_read = (g_spu.out_read + count) % SPU_OUTPUT_RING_FRAMES;
    g_spu.out_count -= count;
}

void spu_output_clear() {
    g_spu.out_read = 0;
    g_spu.out_count = 0;
}

u64 spu_output_overflows() { return g_spu.out_overflows; }
