// The SPU: 24 ADPCM voices (plus 24 sample voices for host services), noise,
// reverb, CD audio and the sound-RAM interrupt. Rendered lazily at 44,100 Hz,
// one stereo frame per 768 guest cycles, into a 16,384-frame output ring.
#pragma once

#include "kelvane/types.h"

inline constexpr u32 SPU_RAM_SIZE = 0x80000;
inline constexpr u32 SPU_CYCLES_PER_SAMPLE = 768;
inline constexpr u32 SPU_HW_VOICES = 24;
inline constexpr u32 SPU_VOICE_SLOTS = 48;  // 24 hardware + 24 sample voices
inline constexpr u32 SPU_OUTPUT_RING_FRAMES = 16384;

// One voice slot (hardware voices 0..23, sample voices 24..47).
struct SpuVoice {
    s32 active;
    u32 address;          // byte address of the next 16-byte ADPCM block
    u32 repeat_address;   // where to continue after an end block
    u32 sample_index;     // 0 sound RAM, 1..31 a replacement sample, >31 silence
    u32 assigned_sample;  // taken as sample_index at the next key on
    s16 samples[28];      // decoded samples of the current block
    s16 tail[3];          // last three samples of the previous block
    s32 position;         // 0..28; 28 = fetch a block
    u32 counter;          // pitch counter, 1/4096 sample units
    s16 history[2];       // ADPCM predictor outputs, newest first
    u8 block_flags;       // bit 0 end, bit 1 repeat, bit 2 loop start
    s16 level;            // ADSR level 0..0x7FFF
    s32 adsr_counter;
    u8 phase;             // 0 attack, 1 decay, 2 sustain, 3 release
};

// Volume sweep state of one voice slot (or the main volume), per side.
struct SpuVolumeSweep {
    s16 level[2];
    s32 counter[2];
};

// --- Ports: memory bus, clock and DMA channel 4 ---------------------------
void spu_init();
void spu_render();
u32 spu_read_register(u32 address);              // 16-bit value, zero-extended
void spu_write_register(u32 address, u32 value); // low 16 bits used
u16 spu_control();                               // SPUCNT as last written
u32 spu_dma_write(u32 word);                     // returns the new transfer pointer
u32 spu_dma_read();

// --- Output ring -----------------------------------------------------------
using SpuOutputGate = int (*)();
void spu_set_output_gate(SpuOutputGate gate);
s32 spu_output_available();
u32 spu_output_read(s16* stereo_frames, u32 n);
void spu_output_drop(u32 n);
void spu_output_clear();
u64 spu_output_overflows();

u8* spu_ram_ptr();
u32 spu_ram_size();

// Time source of the render clock; null restores clock_now. Tests drive the
// SPU's notion of "now" through it.
using SpuClockSource = u64 (*)();
void spu_set_clock_source(SpuClockSource source);

// --- CD-audio ring and the replacement sample bank ---------------------------
inline constexpr u32 SPU_CD_RING_FRAMES = 352800;
void spu_cd_audio_push(const s16* stereo_frames, s32 count);
void spu_cd_audio_clear();
u32 spu_cd_audio_queued();
void spu_cd_audio_counters(u64* pushed, u64* dropped, u64* underruns);

int spu_register_sample(u32 index, const u8* bytes, u32 length);
int spu_assign_sample(u32 voice, u32 index);
int spu_sample_play(u32 voice, u32 index, const u16* params, u32 mode);
void spu_sample_stop(u32 mask);
int spu_sample_set_volume(u32 voice, s16 left, s16 right);
u32 spu_sample_active_mask();

// --- Snapshot sections: tag 9 (SPU), tag 10 (sound RAM), tag 21 (CD audio) ---
u32 spu_state_size();
int spu_state_size_valid(u32 size);
void spu_state_save(u8* buffer);
int spu_state_load(const u8* bytes, u32 size);
// What spu_state_load would decide, without applying anything (1 = sound).
int spu_state_check(const u8* bytes, u32 size);
u32 spu_cd_audio_state_size();
void spu_cd_audio_state_save(u8* buffer);
int spu_cd_audio_state_load(const u8* bytes, u32 size);
// What spu_cd_audio_state_load would decide (1 = sound).
int spu_cd_audio_state_check(const u8* bytes, u32 size);

struct SpuStateDigest {
    u32 registers;
    u32 voices;
    u32 rest;
};
void spu_state_digest(SpuStateDigest* out);

// --- Shadow mix ----------------------------------------------------------------
void spu_set_shadow_mix(bool on);

// --- Audio events (shared with the host audio path and DMA) ------------------
enum AudioEventKind : u32 {
    AUDIO_EV_REG = 1,
    AUDIO_EV_RENDER = 2,
    AUDIO_EV_SKIP = 3,
    AUDIO_EV_UNDERRUN = 4,
    AUDIO_EV_MUTE = 5,
    AUDIO_EV_UNMUTE = 6,
    AUDIO_EV_CD_PUSH = 7,
    AUDIO_EV_DMA = 8,
    AUDIO_EV_XA_ZERO = 9,
    AUDIO_EV_SINK_DROP = 10,
};
// Appends one audio event (a is stored as a signed value).
void audio_event_record(u32 kind, u32 a, u32 b);
