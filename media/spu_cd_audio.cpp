// CD-audio ring (44,100 Hz frames from the CD-ROM controller) and the
// replacement sample bank with its sample voices.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "media/audio_taps.h"
#include "media/spu_internal.h"

namespace spu_detail {

namespace {

// The indices read and write stay below SPU_CD_RING_FRAMES. They are equal both when the ring is
// empty and when it is full, so queued is what tells the two apart. At 44,100 Hz the ring holds 8
// seconds.
struct CdAudioRing {
    u32 frames[SPU_CD_RING_FRAMES];
    u32 read;
    u32 write;
    s32 queued;
    u64 pushed;
    u64 dropped;
    u64 underruns;
};
CdAudioRing g_cd{};

// A slot is free while bytes is null. Slot 0 is never filled, since sample index 0 means sound
// RAM.
struct SampleEntry {
    std::unique_ptr<u8[]> bytes;
    u32 length = 0;
};
SampleEntry g_bank[32];

// The caller must keep n within queued, or the count would go negative.
void drop_oldest(u32 n) {
    g_cd.read = (g_cd.read + n) % SPU_CD_RING_FRAMES;
    g_cd.queued -= static_cast<s32>(n);
    g_cd.dropped += n;
}

}  // namespace

// Copies in at most two pieces, up to the end of the ring and then from its start. With read at
// 352,790, 100 frames queued and 20 wanted, 10 come from each piece and read ends at 10. When
// fewer than n are queued, the rest of the output is left untouched.
u32 cd_audio_take_block(u32* frames, u32 n) {
    const u32 count = std::min(n, static_cast<u32>(g_cd.queued));
    const u32 first = std::min(count, SPU_CD_RING_FRAMES - g_cd.read);
    std::memcpy(frames, &g_cd.frames[g_cd.read], first * sizeof(u32));
    std::memcpy(frames + first, g_cd.frames, (count - first) * sizeof(u32));
    g_cd.read = (g_cd.read + count) % SPU_CD_RING_FRAMES;
    g_cd.queued -= static_cast<s32>(count);
    return count;
}

const u32* cd_audio_take_in_place(u32 n) {
    // A run that would wrap is refused even when enough frames are queued; cd_audio_take_block can
    // serve that case. A run ending exactly at the end of the ring is accepted, and read goes back
    // to 0.
    if (static_cast<u32>(g_cd.queued) < n || SPU_CD_RING_FRAMES - g_cd.read < n) return nullptr;
    const u32* frames = &g_cd.frames[g_cd.read];
    g_cd.read = (g_cd.read + n) % SPU_CD_RING_FRAMES;
    g_cd.queued -= static_cast<s32>(n);
    return frames;
}

// A silent CD before the first push is no underrun. cd_audio_reset zeroes pushed, so counting
// pauses again until the next push.
void cd_audio_note_underruns(u32 n) {
    if (g_cd.pushed) g_cd.underruns += n;
}

void cd_audio_reset() {
    // The frames themselves need no clearing: nothing reads past `queued`.
    g_cd.read = g_cd.write = 0;
    g_cd.queued = 0;
    g_cd.pushed = g_cd.dropped = g_cd.underruns = 0;
}

// The bank keeps ownership: the pointer holds until sample_bank_reset. length is written only on
// success.
const u8* sample_bank_data(u32 index, u32* length) {
    if (index == 0 || index > 31 || !g_bank[index].bytes) return nullptr;
    *length = g_bank[index].length;
    return g_bank[index].bytes.get();
}

void sample_bank_reset() {
    for (SampleEntry& e : g_bank) {
        e.bytes.reset();
        e.length = 0;
    }
}

}  // namespace spu_detail

using namespace spu_detail;

void spu_cd_audio_push(const s16* stereo_frames, s32 count) {
    // Lets the mixer consume what was due from the ring before new frames arrive or old ones are
    // dropped.
    spu_render();
    if (!stereo_frames || count <= 0) return;
    u32 n = static_cast<u32>(count);
    const s16* src = stereo_frames;
    // A push larger than the whole ring keeps only its newest frames. The skip is doubled because
    // src counts single samples, two to a frame.
    if (n > SPU_CD_RING_FRAMES) {
        const u32 excess = n - SPU_CD_RING_FRAMES;
        g_cd.dropped += excess;
        src += static_cast<size_t>(excess) * 2;
        n = SPU_CD_RING_FRAMES;
    }
    // Makes room by discarding the oldest frames: with 352,000 queued and 1,000 coming, 200 are
    // dropped and the ring ends up full.
    if (static_cast<u32>(g_cd.queued) + n > SPU_CD_RING_FRAMES) drop_oldest(g_cd.queued + n - SPU_CD_RING_FRAMES);
    // A frame is its left sample in the low half and its right in the high
    // half: on a little-endian host, the stereo pair's own bytes.
    const u32 first = std::min(n, SPU_CD_RING_FRAMES - g_cd.write);
    std::memcpy(&g_cd.frames[g_cd.write], src, static_cast<size_t>(first) * 4);
    std::memcpy(g_cd.frames, src + static_cast<size_t>(first) * 2, static_cast<size_t>(n - first) * 4);
    g_cd.write = (g_cd.write + n) % SPU_CD_RING_FRAMES;
    g_cd.queued += static_cast<s32>(n);
    // Counts the frames offered, including any excess skipped above, which also went into dropped.
    g_cd.pushed += static_cast<u32>(count);
    audio_tap_record(1, stereo_frames, count);
    audio_event_record(AUDIO_EV_CD_PUSH, static_cast<u32>(spu_now()), static_cast<u32>(g_cd.queued));
}

// Empties the ring. The 1.4 MB of frames stay as they are: nothing reads a
// frame that was not pushed after the reset (see cd_audio_reset).
void spu_cd_audio_clear() { cd_audio_reset(); }

u32 spu_cd_audio_queued() { return static_cast<u32>(g_cd.queued); }

void spu_cd_audio_counters(u64* pushed, u64* dropped, u64* underruns) {
    if (pushed) *pushed = g_cd.pushed;
    if (dropped) *dropped = g_cd.dropped;
    if (underruns) *underruns = g_cd.underruns;
}

// Depends on the current fill, so the ring must not change between asking for the size and saving.
// An empty ring takes 4 bytes.
u32 spu_cd_audio_state_size() { return 4 + 4 * static_cast<u32>(g_cd.queued); }

void spu_cd_audio_state_save(u8* buffer) {
    if (!buffer) return;
    const u32 count = static_cast<u32>(g_cd.queued);
    std::memcpy(buffer, &count, 4);  // little-endian host
    for (u32 i = 0; i < count; ++i) {
        // Written oldest first, which straightens out the wrap, so a load can place the frames
        // from index 0.
        const u32 f = g_cd.frames[(g_cd.read + i) % SPU_CD_RING_FRAMES];
        std::memcpy(buffer + 4 + i * 4, &f, 4);
    }
}

int spu_cd_audio_state_check(const u8* bytes, u32 size) {
    if (!bytes || size < 4) return 0;
    u32 count;
    std::memcpy(&count, bytes, 4);
    // The bound on count is tested first, which keeps 4 + 4 * count from overflowing 32 bits.
    return count <= SPU_CD_RING_FRAMES && size == 4 + 4 * count ? 1 : 0;
}

// The ring is touched only after the check has passed. The pushed, dropped and underrun counters
// keep their values.
int spu_cd_audio_state_load(const u8* bytes, u32 size) {
    if (!spu_cd_audio_state_check(bytes, size)) return 0;
    u32 count;
    std::memcpy(&count, bytes, 4);
    std::memcpy(g_cd.frames, bytes + 4, static_cast<size_t>(count) * 4);
    g_cd.read = 0;
    // A full ring of 352,800 frames puts write back at 0, level with read.
    g_cd.write = count % SPU_CD_RING_FRAMES;
    g_cd.queued = static_cast<s32>(count);
    return 1;
}

int spu_register_sample(u32 index, const u8* bytes, u32 length) {
    if (index < 1 || index > 31 || !bytes || length < 1 || length > SPU_RAM_SIZE || length % 16) return 0;
    SampleEntry& e = g_bank[index];
    // A filled slot is never replaced: registering the same bytes again succeeds, different ones
    // fail. Pointers from sample_bank_data therefore stay good until the bank is reset.
    if (e.bytes) return e.length == length && std::memcmp(e.bytes.get(), bytes, length) == 0;
    std::unique_ptr<u8[]> copy(new (std::nothrow) u8[length]);
    if (!copy) return 0;
    std::memcpy(copy.get(), bytes, length);
    e.bytes = std::move(copy);
    e.length = length;
    return 1;
}

// The sample must be registered already. Index 0 is accepted without one and returns the voice to
// sound RAM.
int spu_assign_sample(u32 voice, u32 index) {
    if (voice >= SPU_HW_VOICES || index > 31) return 0;
    if (index != 0 && !g_bank[index].bytes) return 0;
    g_spu.p.voices[voice].assigned_sample = index;
    return 1;
}

// Starts a sample on slot 24 + voice, leaving the hardware voice of that number alone. A sample
// already playing there is restarted from scratch.
int spu_sample_play(u32 voice, u32 index, const u16* params, u32 mode) {
    if (voice >= SPU_HW_VOICES || index < 1 || index > 31 || !g_bank[index].bytes || !params || mode > 3) return 0;
    SpuPersist& p = g_spu.p;
    const u32 slot = SPU_HW_VOICES + voice;
    g_spu.sample_voices_in_use = true;
    p.sample_modes[voice] = static_cast<u8>(mode);
    // Copies all eight halfwords, laid out like a hardware voice's registers, so voice_regs can
    // serve both kinds of slot.
    std::memcpy(p.sample_params[voice], params, sizeof p.sample_params[voice]);
    const u16* regs = p.sample_params[voice];
    SpuVoice& v = p.voices[slot];
    // Clearing the slot also puts the envelope in attack (phase 0) at level 0.
    v = SpuVoice{};
    v.sample_index = index;
    v.active = 1;
    v.address = static_cast<u32>(regs[V_START] & 0xFFFE) * 8;
    v.repeat_address = static_cast<u32>(regs[V_REPEAT] & 0xFFFE) * 8;
    // 28 marks the current block as used up, so a block is fetched before any sample is used.
    v.position = 28;
    SpuVolumeSweep& s = p.sweeps[slot];
    for (int side = 0; side < 2; ++side) {
        const u16 value = regs[side == 0 ? V_VOL_L : V_VOL_R];
        if (!volreg::sweep(value)) s.level[side] = volreg::fixed(value);
        s.counter[side] = 0;
    }
    ++p.keyon_count;
    spu_event(EV_KEYON, slot, v.address);
    return 1;
}

// Like a key off, this only begins the release: active stays set here. Mask bits 24 and up are
// ignored.
void spu_sample_stop(u32 mask) {
    for (u32 v = 0; v < SPU_HW_VOICES; ++v) {
        if (!((mask >> v) & 1)) continue;
        SpuVoice& voice = g_spu.p.voices[SPU_HW_VOICES + v];
        if (!voice.active) continue;
        spu_event(EV_KEYOFF, SPU_HW_VOICES + v, voice.address);
        voice.phase = PHASE_RELEASE;
        voice.adsr_counter = 0;
    }
}

// Changes the stored parameters as well as the live level, whether or not the voice is playing. A
// negative value has bit 15 set and so selects a sweep, which starts from the present level.
int spu_sample_set_volume(u32 voice, s16 left, s16 right) {
    if (voice >= SPU_HW_VOICES) return 0;
    u16* regs = g_spu.p.sample_params[voice];
    SpuVolumeSweep& s = g_spu.p.sweeps[SPU_HW_VOICES + voice];
    const u16 values[2] = {static_cast<u16>(left), static_cast<u16>(right)};
    for (int side = 0; side < 2; ++side) {
        regs[side == 0 ? V_VOL_L : V_VOL_R] = values[side];
        if (!volreg::sweep(values[side])) s.level[side] = volreg::fixed(values[side]);
        s.counter[side] = 0;
    }
    return 1;
}

// Bit v stands for slot 24 + v. A voice in release still counts while its active field is set.
u32 spu_sample_active_mask() {
    u32 mask = 0;
    for (u32 v = 0; v < SPU_HW_VOICES; ++v)
        if (g_spu.p.voices[SPU_HW_VOICES + v].active) mask |= 1u << v;
    return mask;
}
