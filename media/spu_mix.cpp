// The SPU's render clock, its per-sample mix and the output ring.
#include <algorithm>
#include <cstdlib>

#include "media/audio_taps.h"
#include "media/spu_internal.h"

namespace spu_detail {

namespace {

inline s32 clamp16(s32 v) { return std::clamp(v, -0x8000, 0x7FFF); }

inline u32 pack(s32 l, s32 r) { return static_cast<u16>(l) | static_cast<u32>(static_cast<u16>(r)) << 16; }

// Scratch of one batch: the mixed frames and the voices-only dry mix.
struct BatchScratch {
    s16 frames[2048 * 2];
    s16 voices[2048 * 2];
};
BatchScratch g_batch;

inline void capture_write(u32 address, s16 value) {
    irq_check_unit(address >> 3);
    g_spu.ram[address] = static_cast<u8>(value);
    g_spu.ram[address + 1] = static_cast<u8>(static_cast<u16>(value) >> 8);
}

inline void noise_step(SpuPersist& p, u16 cnt) {
    p.noise_timer -= static_cast<s32>(spucnt::noise_step(cnt)) + 4;
    if (p.noise_timer < 0) {
        const u32 l = p.noise_level;
        const u32 bit = ((l >> 15) ^ (l >> 12) ^ (l >> 11) ^ (l >> 10) ^ 1) & 1;
        p.noise_level = static_cast<u16>((l << 1) | bit);
        p.noise_timer += 0x20000 >> spucnt::noise_shift(cnt);
        if (p.noise_timer < 0) p.noise_timer += 0x20000 >> spucnt::noise_shift(cnt);
    }
}

// One output sample. Voices = false is the fast path (no voice active and no
// shadow capture); it gives the same samples without walking the slots.
template <bool Voices>
void render_sample(u32 index, u32 slots, bool capture, const ReverbPlan& reverb) {
    SpuPersist& p = g_spu.p;
    const u16 cnt = p.regs[R_SPUCNT];
    if (!spucnt::enabled(cnt)) {
        g_batch.frames[index * 2] = g_batch.frames[index * 2 + 1] = 0;
        g_batch.voices[index * 2] = g_batch.voices[index * 2 + 1] = 0;
        if (capture) shadow_record_main(index, 0, 0, false);
        return;
    }
    const u16 main_reg_l = p.regs[R_MAIN_VOL_L];
    const u16 main_reg_r = p.regs[R_MAIN_VOL_R];
    const s32 main_l = current_volume(p.main_sweep, 0, main_reg_l);
    const s32 main_r = current_volume(p.main_sweep, 1, main_reg_r);
    sweep_step(p.main_sweep, 0, main_reg_l);
    sweep_step(p.main_sweep, 1, main_reg_r);
    if (capture) shadow_record_main(index, static_cast<s16>(main_l >> 1), static_cast<s16>(main_r >> 1), true);

    s32 dry_l = 0, dry_r = 0, rev_l = 0, rev_r = 0;
    s32 out1 = 0, out3 = 0;
    if constexpr (Voices) {
        for (u32 s = 0; s < slots; ++s) {
            const u16* regs = voice_regs(s);
            sweep_step(p.sweeps[s], 0, regs[V_VOL_L]);
            sweep_step(p.sweeps[s], 1, regs[V_VOL_R]);
        }
        const u32 non = p.regs[R_NON_LO] | static_cast<u32>(p.regs[R_NON_HI]) << 16;
        const u32 eon = p.regs[R_EON_LO] | static_cast<u32>(p.regs[R_EON_HI]) << 16;
        for (u32 s = 0; s < slots; ++s) {
            SpuVoice& v = p.voices[s];
            if (!v.active) continue;
            u16* regs = voice_regs(s);
            if (v.position >= 28) voice_fetch_block(s);
            const bool hw = s < SPU_HW_VOICES;
            const u8 mode = hw ? 0 : p.sample_modes[s - SPU_HW_VOICES];
            const bool noise = hw ? (non >> s) & 1 : mode & 1;
            const s32 sample = noise ? static_cast<s16>(p.noise_level) : voice_interpolate(v);
            const s32 out = clamp16((sample * v.level) >> 15);
            const s32 vol_l = current_volume(p.sweeps[s], 0, regs[V_VOL_L]);
            const s32 vol_r = current_volume(p.sweeps[s], 1, regs[V_VOL_R]);
            if (capture) shadow_record_voice(index, s, v, static_cast<s16>(vol_l >> 1), static_cast<s16>(vol_r >> 1));
            voice_envelope_step(v, regs);
            if (v.phase == PHASE_RELEASE && v.level == 0) v.active = 0;
            voice_pitch_step(v, regs[V_PITCH]);
            if (s == 1) out1 = out;
            if (s == 3) out3 = out;
            if (out != 0) {
                const s32 l = (out * vol_l) >> 15;
                const s32 r = (out * vol_r) >> 15;
                dry_l += l;
                dry_r += r;
                if (hw ? (eon >> s) & 1 : (mode >> 1) & 1) {
                    rev_l += l;
                    rev_r += r;
                }
            }
        }
    }
    g_batch.voices[index * 2] = static_cast<s16>(clamp16(dry_l));
    g_batch.voices[index * 2 + 1] = static_cast<s16>(clamp16(dry_r));

    // CD audio: consumed whenever the SPU runs, heard only with SPUCNT bit 0.
    u32 cd = 0;
    if (!cd_audio_take(&cd) && spucnt::cd_enable(cnt)) cd_audio_note_underrun();
    const s32 cd_l = static_cast<s16>(cd & 0xFFFF);
    const s32 cd_r = static_cast<s16>(cd >> 16);
    if (spucnt::cd_enable(cnt)) {
        const s32 l = (cd_l * static_cast<s16>(p.regs[R_CD_VOL_L])) >> 15;
        const s32 r = (cd_r * static_cast<s16>(p.regs[R_CD_VOL_R])) >> 15;
        dry_l += l;
        dry_r += r;
        if (spucnt::cd_reverb(cnt)) {
            rev_l += l;
            rev_r += r;
        }
    }

    const u32 cap = p.capture_pos;
    capture_write(cap, static_cast<s16>(cd_l));
    capture_write(cap + 0x400, static_cast<s16>(cd_r));
    capture_write(cap + 0x800, static_cast<s16>(out1));
    capture_write(cap + 0xC00, static_cast<s16>(out3));
    p.capture_pos = (cap + 2) & 0x3FF;

    noise_step(p, cnt);

    s32 reverb_l, reverb_r;
    if (p.reverb_phase == 0) {
        p.reverb_in[0] = rev_l;
        p.reverb_in[1] = rev_r;
        reverb_l = p.reverb_out[0];
        reverb_r = p.reverb_out[1];
        p.reverb_phase = 1;
    } else {
        const s32 in_l = clamp16((p.reverb_in[0] + rev_l) >> 1);
        const s32 in_r = clamp16((p.reverb_in[1] + rev_r) >> 1);
        s32 new_l, new_r;
        reverb_step(reverb, in_l, in_r, &new_l, &new_r);
        reverb_l = (p.reverb_out[0] + new_l) >> 1;
        reverb_r = (p.reverb_out[1] + new_r) >> 1;
        p.reverb_out[0] = new_l;
        p.reverb_out[1] = new_r;
        p.reverb_phase = 0;
    }

    const s32 out_l = std::min((clamp16(dry_l + reverb_l) * main_l) >> 15, 0x7FFF);
    const s32 out_r = std::min((clamp16(dry_r + reverb_r) * main_r) >> 15, 0x7FFF);
    g_batch.frames[index * 2] = static_cast<s16>(out_l);
    g_batch.frames[index * 2 + 1] = static_cast<s16>(out_r);
}

bool any_voice_active(u32 slots) {
    for (u32 s = 0; s < slots; ++s)
        if (g_spu.p.voices[s].active) return true;
    return false;
}

void output_append(const s16* frames, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (g_spu.out_count == SPU_OUTPUT_RING_FRAMES) {
            g_spu.out_read = (g_spu.out_read + 1) % SPU_OUTPUT_RING_FRAMES;
            --g_spu.out_count;
            ++g_spu.out_overflows;
        }
        const u32 w = (g_spu.out_read + g_spu.out_count) % SPU_OUTPUT_RING_FRAMES;
        g_spu.out[w] = pack(frames[i * 2], frames[i * 2 + 1]);
        ++g_spu.out_count;
    }
}

void render_batch(u32 count, bool gate_open) {
    const bool shadow = shadow_enabled();
    const u32 slots = g_spu.sample_voices_in_use ? SPU_VOICE_SLOTS : SPU_HW_VOICES;
    const bool fast = !shadow && spucnt::enabled(g_spu.p.regs[R_SPUCNT]) && !any_voice_active(slots);
    if (shadow) shadow_begin_batch(count);
    ReverbPlan reverb;
    reverb_plan(reverb);
    if (fast) {
        for (u32 i = 0; i < count; ++i) render_sample<false>(i, slots, false, reverb);
    } else {
        for (u32 i = 0; i < count; ++i) render_sample<true>(i, slots, shadow, reverb);
    }

    u32 peak = 0;
    u64 nonsilent = 0;
    for (u32 i = 0; i < count; ++i) {
        const s32 l = g_batch.frames[i * 2], r = g_batch.frames[i * 2 + 1];
        if (l || r) ++nonsilent;
        peak = std::max<u32>(peak, static_cast<u32>(std::max(std::abs(l), std::abs(r))));
    }
    g_spu.rendered_samples += count;
    g_spu.nonsilent_samples += nonsilent;
    g_spu.last_peak = peak;
    g_spu.max_peak = std::max(g_spu.max_peak, peak);

    spu_shadow(g_batch.frames, count);
    audio_tap_record(0, g_batch.frames, static_cast<s32>(count));
    audio_tap_record(3, g_batch.voices, static_cast<s32>(count));
    if (gate_open) output_append(g_batch.frames, count);
}

}  // namespace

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
        const u32 batch = static_cast<u32>(std::min<u64>(samples, 2048));
        render_batch(batch, gate_open);
        samples -= batch;
    }
    g_spu.rendering = false;
}

void spu_set_output_gate(SpuOutputGate gate) { g_spu.gate = gate; }

s32 spu_output_available() { return static_cast<s32>(g_spu.out_count); }

u32 spu_output_read(s16* stereo_frames, u32 n) {
    const u32 count = std::min(n, g_spu.out_count);
    for (u32 i = 0; i < count; ++i) {
        const u32 f = g_spu.out[(g_spu.out_read + i) % SPU_OUTPUT_RING_FRAMES];
        stereo_frames[i * 2] = static_cast<s16>(f & 0xFFFF);
        stereo_frames[i * 2 + 1] = static_cast<s16>(f >> 16);
    }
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
