// Snapshot section tag 9: the SPU's registers and internal state. One field
// list serves save, load and size, so the three cannot disagree.
#include <cstring>
#include <vector>

#include "core/clock/clock.h"
#include "core/hash/hash.h"
#include "core/snapshot_io.h"
#include "media/spu_internal.h"

namespace spu_detail {

namespace {

constexpr u32 kRegistersBytes = 512;
// Five 32-bit fields (20), samples (56), tail (6), position and counter (8), history (4), flags
// (1), level (2), envelope counter (4), phase (1) and the sweep (12) make 114.
constexpr u32 kVoiceRecordBytes = 114;
constexpr u32 kGlobalBytes = 64;
constexpr u32 kSampleVoiceBytes = 16 + 1 + kVoiceRecordBytes;
constexpr u32 kSize24 = kRegistersBytes + 24 * kVoiceRecordBytes + kGlobalBytes;  // 3312
constexpr u32 kSize48 = kSize24 + 24 * kSampleVoiceBytes;                         // 6456
static_assert(kSize24 == 3312 && kSize48 == 6456);

template <typename Io>
constexpr void sweep_fields(Io& io, SpuVolumeSweep& s) {
    io.s16v(s.level[0]);
    io.s32v(s.counter[0]);
    io.s16v(s.level[1]);
    io.s32v(s.counter[1]);
}

// The order of calls is the byte layout, so moving a field breaks existing snapshots. The sweep
// lives in a separate array but is stored inside its voice's record.
template <typename Io>
constexpr void voice_record(Io& io, SpuVoice& v, SpuVolumeSweep& s) {
    io.s32v(v.active);
    io.u32v(v.address);
    io.u32v(v.repeat_address);
    io.u32v(v.sample_index);
    io.u32v(v.assigned_sample);
    io.array(v.samples);
    io.array(v.tail);
    io.s32v(v.position);
    io.u32v(v.counter);
    io.array(v.history);
    io.u8v(v.block_flags);
    io.s16v(v.level);
    io.s32v(v.adsr_counter);
    io.u8v(v.phase);
    sweep_fields(io, s);
}

// Io decides whether this counts, writes or reads. The sample voices come last, so the short
// section is an exact prefix of the long one.
template <typename Io>
constexpr void section(Io& io, SpuPersist& p, bool sample_voices) {
    io.array(p.regs);
    for (u32 v = 0; v < SPU_HW_VOICES; ++v) voice_record(io, p.voices[v], p.sweeps[v]);
    io.u32v(p.transfer_ptr);
    io.u32v(p.keyon_count);
    io.u32v(p.end_flags);
    io.u32v(p.last_kon);
    io.u32v(p.last_koff);
    io.u8v(p.irq_flag);
    io.u16v(p.noise_level);
    io.s32v(p.noise_timer);
    io.u32v(p.reverb_pos);
    io.u8v(p.reverb_phase);
    io.array(p.reverb_in);
    io.array(p.reverb_out);
    io.u32v(p.capture_pos);
    sweep_fields(io, p.main_sweep);
    if (!sample_voices) return;
    for (u32 v = 0; v < SPU_HW_VOICES; ++v) {
        io.array(p.sample_params[v]);
        io.u8v(p.sample_modes[v]);
        voice_record(io, p.voices[SPU_HW_VOICES + v], p.sweeps[SPU_HW_VOICES + v]);
    }
}

// Walks the fields at compile time with a counting Io, so a field that changes the size fails the
// build. Swapping two fields of equal size would go unnoticed.
constexpr u32 walked_size(bool sample_voices) {
    snap::Sizer sizer;
    SpuPersist p{};
    section(sizer, p, sample_voices);
    return static_cast<u32>(sizer.size());
}
static_assert(walked_size(false) == kSize24 && walked_size(true) == kSize48);

bool voice_valid(const SpuVoice& v) {
    // Position 28 is legal: it is the "block used up" state that key_on sets before the first
    // fetch.
    return v.sample_index <= 31 && v.assigned_sample <= 31 && v.position >= 0 && v.position <= 28 &&
           v.address <= RAM_MASK && v.repeat_address <= RAM_MASK && v.level >= 0 && v.phase <= PHASE_RELEASE;
}

// Every index the renderer uses to address memory or tables is checked here,
// before anything of the section is applied.
bool persist_valid(const SpuPersist& p, bool sample_voices) {
    // Without sample voices the upper slots were already reset by decode_section, so only the
    // stored ones need checking.
    const u32 slots = sample_voices ? SPU_VOICE_SLOTS : SPU_HW_VOICES;
    for (u32 s = 0; s < slots; ++s)
        if (!voice_valid(p.voices[s])) return false;
    if (sample_voices)
        for (u8 mode : p.sample_modes)
            if (mode > 3) return false;
    // The accumulators the mix keeps in 32 bits stay far inside their range
    // in any real run; bounding them keeps the sums from overflowing.
    auto within = [](s32 v, s32 lo, s32 hi) { return v >= lo && v <= hi; };
    return p.transfer_ptr <= RAM_MASK && p.reverb_pos <= RAM_MASK && p.reverb_phase <= 1 && p.capture_pos <= 0x3FF &&
           within(p.noise_timer, 0, 0x20000) && within(p.reverb_in[0], -0x1000000, 0x1000000) &&
           within(p.reverb_in[1], -0x1000000, 0x1000000) && within(p.reverb_out[0], -0x8000, 0x8000) &&
           within(p.reverb_out[1], -0x8000, 0x8000);
}

}  // namespace

}  // namespace spu_detail

using namespace spu_detail;

// Bytes spu_state_save will write, including 4 for the trailing phase. It depends on whether
// sample voices are in use.
u32 spu_state_size() { return (g_spu.sample_voices_in_use ? kSize48 : kSize24) + 4; }

// Both layouts are accepted with and without the phase word.
int spu_state_size_valid(u32 size) {
    return size == kSize24 || size == kSize24 + 4 || size == kSize48 || size == kSize48 + 4;
}

void spu_state_save(u8* buffer) {
    if (!buffer) return;
    // Renders before anything is read, so the fields and the phase computed below describe the
    // same moment.
    spu_render();
    snap::Writer w(buffer);
    section(w, g_spu.p, g_spu.sample_voices_in_use);
    const u64 now = spu_now();
    // Cycles since the render base. A clock behind the base gives 0, as the unsigned difference
    // would wrap.
    u32 phase = g_spu.started && now >= g_spu.render_base ? static_cast<u32>(now - g_spu.render_base) : 0;
    w.u32v(phase);
}

namespace {

// Reads a section into `staged` (a copy of the current state) and checks it.
bool decode_section(const u8* bytes, u32 size, SpuPersist& staged, u32& phase) {
    if (!bytes || !spu_state_size_valid(size)) return false;
    const bool sample_voices = size >= kSize48;
    const bool has_phase = size == kSize24 + 4 || size == kSize48 + 4;
    staged = g_spu.p;
    // A short section says nothing about the sample voices. They are cleared here, or those of the
    // running state would survive the load.
    if (!sample_voices) {
        for (u32 v = 0; v < SPU_HW_VOICES; ++v) {
            staged.voices[SPU_HW_VOICES + v] = SpuVoice{};
            staged.sweeps[SPU_HW_VOICES + v] = SpuVolumeSweep{};
            std::memset(staged.sample_params[v], 0, sizeof staged.sample_params[v]);
            staged.sample_modes[v] = 0;
        }
    }
    snap::Reader r(bytes);
    section(r, staged, sample_voices);
    phase = 0;
    if (has_phase) r.u32v(phase);
    return persist_valid(staged, sample_voices);
}

SpuPersist g_staged;  // large; kept off the stack

}  // namespace

// Decodes into the staging copy that spu_state_load also uses, so the two must not run at the same
// time.
int spu_state_check(const u8* bytes, u32 size) {
    u32 phase;
    return decode_section(bytes, size, g_staged, phase) ? 1 : 0;
}

int spu_state_load(const u8* bytes, u32 size) {
    clock_events_changed();
    u32 phase;
    // A rejected section has touched only the staging copy; the live SPU state is replaced in one
    // assignment after the check.
    if (!decode_section(bytes, size, g_staged, phase)) return 0;
    const SpuPersist& staged = g_staged;
    const bool sample_voices = size >= kSize48;

    g_spu.p = staged;
    g_spu.sample_voices_in_use = sample_voices;
    // The phase is not covered by persist_valid, so it is reduced to less than one sample here.
    phase %= SPU_CYCLES_PER_SAMPLE;
    const u64 now = spu_now();
    // Places the base so that now minus base equals the saved phase. If the clock has not yet run
    // that far, the phase is dropped instead of wrapping.
    g_spu.render_base = now >= phase ? now - phase : now;
    g_spu.started = true;
    spu_output_clear();
    return 1;
}

// Hashes the bytes of a real save, so asking for a digest also renders. The scratch buffer is
// static and only grows.
void spu_state_digest(SpuStateDigest* out) {
    if (!out) return;
    static std::vector<u8> scratch;
    const u32 size = spu_state_size();
    if (scratch.size() < size) scratch.resize(size);
    spu_state_save(scratch.data());
    const u32 voices = SPU_HW_VOICES * kVoiceRecordBytes;
    auto crc = [](const u8* p, u32 n) { return crc32_update(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu; };
    out->registers = crc(scratch.data(), kRegistersBytes);
    out->voices = crc(scratch.data() + kRegistersBytes, voices);
    // Begins at 512 + 24 * 114 = 3248 and covers the globals, any sample voices and the phase.
    out->rest = crc(scratch.data() + kRegistersBytes + voices, size - kRegistersBytes - voices);
}
