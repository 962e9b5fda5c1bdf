// State and helpers shared by the SPU's source files (not for other modules).
#pragma once

#include "media/spu.h"

namespace spu_detail {

inline constexpr u32 REG_BASE = 0x1F801C00;
inline constexpr u32 RAM_MASK = SPU_RAM_SIZE - 1;

// Register file indices (halfword index from 0x1F801C00).
constexpr u32 reg_index(u32 address) { return (address - REG_BASE) >> 1; }
enum Reg : u32 {
    R_MAIN_VOL_L = 0x180 >> 1,
    R_MAIN_VOL_R = 0x182 >> 1,
    R_REVERB_VOL_L = 0x184 >> 1,
    R_REVERB_VOL_R = 0x186 >> 1,
    R_KON_LO = 0x188 >> 1,
    R_KON_HI = 0x18A >> 1,
    R_KOFF_LO = 0x18C >> 1,
    R_KOFF_HI = 0x18E >> 1,
    R_PMON_LO = 0x190 >> 1,
    R_PMON_HI = 0x192 >> 1,
    R_NON_LO = 0x194 >> 1,
    R_NON_HI = 0x196 >> 1,
    R_EON_LO = 0x198 >> 1,
    R_EON_HI = 0x19A >> 1,
    R_ENDX_LO = 0x19C >> 1,
    R_ENDX_HI = 0x19E >> 1,
    R_REVERB_BASE = 0x1A2 >> 1,
    R_IRQ_ADDR = 0x1A4 >> 1,
    R_TRANSFER_ADDR = 0x1A6 >> 1,
    R_TRANSFER_FIFO = 0x1A8 >> 1,
    R_SPUCNT = 0x1AA >> 1,
    R_SPUSTAT = 0x1AE >> 1,
    R_CD_VOL_L = 0x1B0 >> 1,
    R_CD_VOL_R = 0x1B2 >> 1,
    R_CUR_MAIN_L = 0x1B8 >> 1,
    R_CUR_MAIN_R = 0x1BA >> 1,
    R_REVERB_FIRST = 0x1C0 >> 1,
};

// Per-voice register block (8 halfwords).
enum VoiceReg : u32 {
    V_VOL_L = 0,
    V_VOL_R = 1,
    V_PITCH = 2,
    V_START = 3,
    V_ADSR_LO = 4,
    V_ADSR_HI = 5,
    V_LEVEL = 6,
    V_REPEAT = 7,
};

// SPUCNT fields.
namespace spucnt {
constexpr bool enabled(u16 v) { return (v >> 15) & 1; }
constexpr u32 noise_shift(u16 v) { return (v >> 10) & 0xF; }
constexpr u32 noise_step(u16 v) { return (v >> 8) & 3; }
constexpr bool reverb_write(u16 v) { return (v >> 7) & 1; }
constexpr bool irq_enable(u16 v) { return (v >> 6) & 1; }
constexpr bool cd_reverb(u16 v) { return (v >> 2) & 1; }
constexpr bool cd_enable(u16 v) { return v & 1; }
}  // namespace spucnt

// Volume register fields (voice and main volumes).
namespace volreg {
constexpr bool sweep(u16 v) { return (v >> 15) & 1; }
constexpr bool exponential(u16 v) { return (v >> 14) & 1; }
constexpr bool decrease(u16 v) { return (v >> 13) & 1; }
constexpr bool inverted(u16 v) { return (v >> 12) & 1; }
constexpr u32 rate(u16 v) { return v & 0x7F; }
constexpr s16 fixed(u16 v) { return static_cast<s16>(static_cast<u16>(v << 1)); }
}  // namespace volreg

// ADSR register fields.
namespace adsr {
constexpr bool attack_exp(u16 lo) { return (lo >> 15) & 1; }
constexpr u32 attack_rate(u16 lo) { return (lo >> 8) & 0x7F; }
constexpr u32 decay_shift(u16 lo) { return (lo >> 4) & 0xF; }
constexpr u32 sustain_level(u16 lo) { return lo & 0xF; }
constexpr bool sustain_exp(u16 hi) { return (hi >> 15) & 1; }
constexpr bool sustain_decrease(u16 hi) { return (hi >> 14) & 1; }
constexpr u32 sustain_rate(u16 hi) { return (hi >> 6) & 0x7F; }
constexpr bool release_exp(u16 hi) { return (hi >> 5) & 1; }
constexpr u32 release_shift(u16 hi) { return hi & 0x1F; }
}  // namespace adsr

enum Phase : u8 { PHASE_ATTACK = 0, PHASE_DECAY = 1, PHASE_SUSTAIN = 2, PHASE_RELEASE = 3 };

// Everything a snapshot carries besides sound RAM; kept together so that a
// load can be staged in a copy, checked and then applied in one assignment.
struct SpuPersist {
    u16 regs[256];
    SpuVoice voices[SPU_VOICE_SLOTS];
    SpuVolumeSweep sweeps[SPU_VOICE_SLOTS];
    SpuVolumeSweep main_sweep;
    u16 sample_params[SPU_HW_VOICES][8];
    u8 sample_modes[SPU_HW_VOICES];
    u32 transfer_ptr;
    u32 keyon_count;
    u32 end_flags;
    u32 last_kon;
    u32 last_koff;
    u8 irq_flag;
    u16 noise_level;
    s32 noise_timer;
    u32 reverb_pos;
    u8 reverb_phase;
    s32 reverb_in[2];
    s32 reverb_out[2];
    u32 capture_pos;
};

struct SpuCore {
    SpuPersist p;
    bool sample_voices_in_use;
    u8 ram[SPU_RAM_SIZE];

    // Render clock.
    u64 render_base;
    bool started;
    bool rendering;
    SpuOutputGate gate;
    SpuClockSource clock;

    // Output ring of stereo frames.
    s16 out[SPU_OUTPUT_RING_FRAMES * 2];
    u32 out_read;
    u32 out_count;
    u64 out_overflows;

    // Statistics.
    u64 rendered_samples;
    u64 nonsilent_samples;
    u32 last_peak;
    u32 max_peak;
};

extern SpuCore g_spu;

// The register block of a voice slot: hardware registers or a sample voice's
// parameter block.
inline u16* voice_regs(u32 slot) {
    return slot < SPU_HW_VOICES ? &g_spu.p.regs[slot * 8] : g_spu.p.sample_params[slot - SPU_HW_VOICES];
}

u64 spu_now();

// Whether an access to the IRQ address would raise the sound-RAM IRQ now: it
// is enabled and its flag is not up yet.
inline bool irq_armed() {
    const SpuPersist& p = g_spu.p;
    return spucnt::irq_enable(p.regs[R_SPUCNT]) && !p.irq_flag;
}

// IRQ check of one 8-byte sound-RAM unit.
void irq_hit(u32 unit);
inline void irq_check_unit(u32 unit) {
    if (irq_armed() && ((unit & 0xFFFF) == g_spu.p.regs[R_IRQ_ADDR])) irq_hit(unit);
}
inline void irq_check_bytes(u32 address, u32 bytes) {
    for (u32 u = address >> 3; u <= (address + bytes - 1) >> 3; ++u) irq_check_unit(u);
}

// Voice engine.
void voice_fetch_block(u32 slot);
s32 voice_interpolate(const SpuVoice& v);
void voice_envelope_step(SpuVoice& v, const u16* regs);
inline void voice_pitch_step(SpuVoice& v, u16 pitch) {
    v.counter += pitch & 0x3FFF;
    while (v.counter >= 0x1000 && v.position < 28) {
        v.counter -= 0x1000;
        ++v.position;
    }
}
void sweep_step(SpuVolumeSweep& s, int side, u16 reg);
inline s16 current_volume(const SpuVolumeSweep& s, int side, u16 reg) {
    return volreg::sweep(reg) ? s.level[side] : volreg::fixed(reg);
}
void key_on(u32 voice);

// Reverb: its registers read once per batch (they cannot change while one
// renders), then one step at half rate; inputs already averaged and clamped.
struct ReverbPlan {
    u32 base;
    u32 size;
    bool write;
    s32 in_l, in_r, wall, iir, comb[4], apf1, apf2, out_l, out_r;
    bool off;  // no writes and a silent output: with no IRQ armed, a step changes nothing
    // Set by reverb_plan_taps, which only a batch that steps the reverb needs.
    s32 tap[28];  // byte offsets from the position, in the order a step visits them
    s32 min_tap, max_tap;
};
void reverb_plan(ReverbPlan& plan);
void reverb_plan_taps(ReverbPlan& plan);
void reverb_step(const ReverbPlan& plan, s32 in_l, s32 in_r, s32* out_l, s32* out_r);
// Moves the work-area position on by one step.
inline void reverb_advance(const ReverbPlan& plan) {
    u32 next = (g_spu.p.reverb_pos + 2) & 0x7FFFE;
    if (next <= plan.base) next = plan.base;
    g_spu.p.reverb_pos = next;
}

// CD-audio ring: takes up to n of the oldest frames, returns how many.
u32 cd_audio_take_block(u32* frames, u32 n);
// Takes the n oldest frames where they lie, when the ring holds that many in
// one stretch (else nullptr, and nothing is taken). They stay as they are until
// the next push.
const u32* cd_audio_take_in_place(u32 n);
// Counts n samples the ring could not feed (once anything was pushed).
void cd_audio_note_underruns(u32 n);
void cd_audio_reset();

// Replacement samples.
const u8* sample_bank_data(u32 index, u32* length);
void sample_bank_reset();

// SPU events.
enum SpuEventKind : u8 { EV_KEYON = 1, EV_KEYOFF = 2, EV_END_STOP = 3, EV_END_LOOP = 4, EV_IRQ = 5 };
void spu_event(u8 kind, u32 slot, u32 addr);
void spu_events_reset();

// Shadow mix.
struct ShadowVoicePoint {
    s16 s_prev, s_cur, s_next, s_next2;
    float frac;
    u16 level;
    s16 vol_left, vol_right;
    u8 valid;
};
bool shadow_enabled();
void shadow_begin_batch(u32 samples);
// A sounding voice of a sample: its interpolation points, or, for a noise
// voice, which has nothing to interpolate, its output as the canonical mix adds
// it (carried). The volumes are the voice's of this sample.
void shadow_record_voice(u32 sample, u32 slot, const SpuVoice& v, bool noise, s32 out, s32 vol_l, s32 vol_r);
// Adds to a sample's carried part: what the canonical mix adds to its dry sum
// beside the interpolated voices (CD audio, noise voices, the reverb output),
// which the shadow takes over as it stands.
void shadow_record_carried(u32 sample, s32 left, s32 right);
void shadow_record_main(u32 sample, s16 main_l, s16 main_r, bool enabled);
void spu_shadow(s16* frames, u32 count);
void shadow_reset();

// Tests compare the mix's baseline block steps with the wider ones: false keeps to the baseline.
void spu_mix_allow_avx2_for_tests(bool allow);

}  // namespace spu_detail
