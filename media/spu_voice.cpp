// One SPU voice: ADPCM block fetch and decode, Gaussian interpolation, the ADSR
// envelope and the volume sweeps.
#include <algorithm>
#include <cstring>

#include "media/spu_gauss_table.h"
#include "media/spu_internal.h"

namespace spu_detail {

namespace {

// Predictor weights in 1/64 for the previous sample and the one before it.
constexpr s32 kFilters[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
// Header 0 decodes to zero residuals. The flag byte 1 marks an end without a loop, so a voice
// given this block stops at its next fetch.
constexpr u8 kSilentBlock[16] = {0, 1};

// One envelope (or sweep) step's parameters for a rate.
struct EnvRate {
    s32 step;
    s32 increment;  // 0: never steps
};

// The low two bits of the rate choose the step, the rest a shift. Rising at rate 40 gives step 7 *
// 2 = 14 on every tick; rate 48 gives step 7 with increment 0x4000, on every second tick.
EnvRate env_rate(u32 rate, bool decrease, bool exponential, s32 level, u32 never_rate) {
    if (rate >= never_rate) return {0, 0};
    const s32 shift = static_cast<s32>(rate >> 2);
    s32 step = decrease ? -8 + static_cast<s32>(rate & 3) : 7 - static_cast<s32>(rate & 3);
    if (rate < 44) step *= 1 << (11 - shift);
    s32 increment = rate < 48 ? 0x8000 : (shift - 11 >= 16 ? 0 : 0x8000 >> (shift - 11));
    // Exponential rise goes at a quarter speed from 0x6000 on. For rates 40 to 43 the cut is split
    // between step and increment: at rate 40, 14 becomes 7 on every second tick, where 14 / 4
    // would lose its fraction.
    if (exponential && !decrease && level >= 0x6000) {
        if (rate < 40) {
            step /= 4;
        } else if (rate < 44) {
            step /= 2;
            increment = 0x4000;
        } else {
            increment /= 4;
        }
    }
    // The shift rounds downwards, so a level above 0 still gets a step of at least -1 and the fall
    // reaches 0.
    if (exponential && decrease) step = (step * level) >> 15;
    // Zero is reserved for "never steps", so the slowest running rates are raised to 1.
    if (increment == 0) increment = 1;
    return {step, increment};
}

// Adds the increment; true when the accumulator reaches bit 15 (and is cleared).
inline bool env_tick(s32& counter, s32 increment) {
    // Added as unsigned so that an extreme counter cannot cause signed overflow.
    counter = static_cast<s32>(static_cast<u32>(counter) + static_cast<u32>(increment));
    if (!(counter & 0x8000)) return false;
    counter = 0;
    return true;
}

void decode_block(SpuVoice& v, const u8* block) {
    const u8 header = block[0];
    u32 shift = header & 0xF;
    if (shift > 12) shift = 12;
    // Only five filters exist; a larger number would index past the table, so it selects filter 0.
    const u32 filter = header > 0x4F ? 0 : header >> 4;
    const s32 f0 = kFilters[filter][0];
    const s32 f1 = kFilters[filter][1];
    s32 h1 = v.history[0];
    s32 h2 = v.history[1];
    for (u32 i = 0; i < 28; ++i) {
        const u8 byte = block[2 + i / 2];
        const u32 nibble = (i & 1) ? byte >> 4 : byte & 0xF;
        // Moving the nibble to the top of 16 bits gives it its sign: 0xF becomes -4096, and a
        // shift of 12 brings it to -1.
        const s32 raw = static_cast<s32>(static_cast<s16>(nibble << 12)) >> shift;
        // Adding 32 rounds the division by 64. The clamped result, not the raw sum, feeds the next
        // prediction.
        s32 s = raw + ((f0 * h1 + f1 * h2 + 32) >> 6);
        s = std::clamp(s, -0x8000, 0x7FFF);
        h2 = h1;
        h1 = s;
        v.samples[i] = static_cast<s16>(s);
    }
    v.history[0] = static_cast<s16>(h1);
    v.history[1] = static_cast<s16>(h2);
}

}  // namespace

// Acts first on the flags of the block just played, then fetches the next, so an end or loop takes
// effect only after that block's 28 samples.
void voice_fetch_block(u32 slot) {
    SpuVoice& v = g_spu.p.voices[slot];
    const bool hardware = slot < SPU_HW_VOICES;
    if (v.block_flags & 1) {
        v.address = v.repeat_address & RAM_MASK;
        if (v.block_flags & 2) {
            spu_event(EV_END_LOOP, slot, v.repeat_address);
        } else {
            spu_event(EV_END_STOP, slot, v.repeat_address);
            v.phase = PHASE_RELEASE;
            v.level = 0;
            v.adsr_counter = 0;
        }
    }
    // 0x7FFF0 is the last address at which a 16-byte block fits into the 512 KB of sound RAM.
    if (v.address > 0x7FFF0) v.address = 0;
    const u32 address = v.address;

    const u8* block = kSilentBlock;
    if (v.sample_index == 0) {
        // A block covers two 8-byte units, and either can match the IRQ address: a block at 0x1000
        // checks units 0x200 and 0x201.
        irq_check_unit(address >> 3);
        irq_check_unit((address + 15) >> 3);
        block = &g_spu.ram[address];
    } else if (v.sample_index <= 31) {
        u32 length = 0;
        const u8* data = sample_bank_data(v.sample_index, &length);
        // The length test comes first because length - 16 would wrap for a shorter sample. On
        // failure the silent block stays selected.
        if (data && length >= 16 && address <= length - 16) block = data + address;
    }

    // Must happen before decode_block overwrites the samples: interpolation at the start of the
    // new block still needs the last three.
    std::memcpy(v.tail, &v.samples[25], sizeof v.tail);
    decode_block(v, block);
    const u8 flags = block[1];
    if (flags & 4) {
        v.repeat_address = address;
        if (hardware) g_spu.p.regs[slot * 8 + V_REPEAT] = static_cast<u16>(address >> 3);
    }
    v.block_flags = flags;
    v.position = 0;
    v.address = (address + 16) & RAM_MASK;
    // The end flag is raised when the block is fetched, before it is played.
    if (hardware && (flags & 1)) g_spu.p.end_flags |= 1u << slot;
}

s32 voice_interpolate(const SpuVoice& v) {
    const s32 p = v.position;
    // Bits 4 to 11 of the counter pick one of 256 positions between samples.
    const u32 i = (v.counter >> 4) & 0xFF;
    s32 s0, s1, s2, s3;  // oldest .. newest
    if (p >= 3) {
        const s16* s = &v.samples[p - 3];
        s0 = s[0], s1 = s[1], s2 = s[2], s3 = s[3];
    } else {
        // Negative indices reach into the previous block: at position 1 the four values are
        // tail[1], tail[2], samples[0] and samples[1].
        auto at = [&v](s32 k) -> s32 { return k >= 0 ? v.samples[k] : v.tail[3 + k]; };
        s0 = at(p - 3), s1 = at(p - 2), s2 = at(p - 1), s3 = at(p);
    }
    // The interpolator shifts each product on its own before summing.
    const s32 sum = ((kGaussTable[0xFF - i] * s0) >> 15) + ((kGaussTable[0x1FF - i] * s1) >> 15) +
                    ((kGaussTable[0x100 + i] * s2) >> 15) + ((kGaussTable[i] * s3) >> 15);
    return static_cast<s16>(sum);
}

void voice_envelope_step(SpuVoice& v, const u16* regs) {
    const u16 lo = regs[V_ADSR_LO];
    const u16 hi = regs[V_ADSR_HI];
    s32 level = v.level;
    // The change to decay happens one step after the peak is reached, and that same step already
    // decays.
    if (v.phase == PHASE_ATTACK && level == 0x7FFF) v.phase = PHASE_DECAY;
    switch (v.phase) {
        case PHASE_ATTACK: {
            const EnvRate r = env_rate(adsr::attack_rate(lo), false, adsr::attack_exp(lo), level, 127);
            if (r.increment && env_tick(v.adsr_counter, r.increment)) level = std::min(level + r.step, 0x7FFF);
            break;
        }
        case PHASE_DECAY: {
            const EnvRate r = env_rate(adsr::decay_shift(lo) * 4, true, true, level, 128);
            if (r.increment && env_tick(v.adsr_counter, r.increment)) level = std::max(level + r.step, 0);
            // A sustain level of 7 gives a threshold of 0x4000; decay goes on at exactly that
            // level and ends below it.
            if (level < static_cast<s32>((adsr::sustain_level(lo) + 1) * 0x800)) v.phase = PHASE_SUSTAIN;
            break;
        }
        case PHASE_SUSTAIN: {
            const bool dec = adsr::sustain_decrease(hi);
            const EnvRate r = env_rate(adsr::sustain_rate(hi), dec, adsr::sustain_exp(hi), level, 127);
            if (r.increment && env_tick(v.adsr_counter, r.increment)) {
                level += r.step;
                if (dec && level < 0) level = 0;
                if (!dec && level > 0x7FFF) level = 0x7FFF;
            }
            break;
        }
        default: {
            const EnvRate r = env_rate(adsr::release_shift(hi) * 4, true, adsr::release_exp(hi), level, 124);
            if (r.increment && env_tick(v.adsr_counter, r.increment)) level = std::max(level + r.step, 0);
            break;
        }
    }
    v.level = static_cast<s16>(level);
}

void sweep_step(SpuVolumeSweep& s, int side, u16 reg) {
    if (!volreg::sweep(reg)) return;
    const bool inverted = volreg::inverted(reg);
    const bool dec = volreg::decrease(reg);
    // An inverted sweep stores its level as a negative number but steps its magnitude. A level of
    // the opposite sign is clamped to 0.
    s32 magnitude = inverted ? -static_cast<s32>(s.level[side]) : s.level[side];
    magnitude = std::clamp(magnitude, 0, 0x7FFF);
    const EnvRate r = env_rate(volreg::rate(reg), dec, volreg::exponential(reg), magnitude, 127);
    if (!r.increment || !env_tick(s.counter[side], r.increment)) return;
    magnitude = std::clamp(magnitude + r.step, 0, 0x7FFF);
    s.level[side] = static_cast<s16>(inverted ? -magnitude : magnitude);
}

void key_on(u32 voice) {
    SpuVoice& v = g_spu.p.voices[voice];
    // Read before the record is reset, as the assignment is carried over to the new note.
    const u32 sample = v.assigned_sample;
    v = SpuVoice{};
    v.sample_index = sample;
    v.active = 1;
    const u16* regs = voice_regs(voice);
    // Clearing the low bit aligns to 16 bytes: 0x201 becomes 0x200, address 0x1000.
    v.address = static_cast<u32>(regs[V_START] & 0xFFFE) * 8;
    v.repeat_address = static_cast<u32>(regs[V_REPEAT] & 0xFFFE) * 8;
    // Marks the block as used up, so a fetch is due before the first sample can be interpolated.
    v.position = 28;
    g_spu.p.end_flags &= ~(1u << voice);
    ++g_spu.p.keyon_count;
    spu_event(EV_KEYON, voice, v.address);
}

}  // namespace spu_detail
