// SPU diagnostics: the SPU event ring and status records.
#pragma once

#include "kelvane/types.h"

inline constexpr u32 SPU_EVENT_RING = 0x100000;

struct SpuEvent {
    u64 seq;
    u32 frame;
    u8 kind;  // 1 KEYON, 2 KEYOFF, 3 END_STOP, 4 END_LOOP, 5 IRQ
    u8 v;     // voice slot 0..47, 0xFF for IRQ
    u16 pitch;
    u32 addr;
    u16 adsr_lo;
    u16 adsr_hi;
    u16 vol_l;
    u16 vol_r;
};

struct SpuStatus {
    u16 spucnt;
    u32 active_mask;
    s16 main_l, main_r;  // current main volume, halved
    u16 cd_vol_l, cd_vol_r;
    u32 keyon_count;
    u64 rendered_samples;
    u64 nonsilent_samples;
    u32 last_peak;
    u32 max_peak;
    u32 cd_queued;
    u64 cd_pushed;
    u64 cd_dropped;
    u64 cd_underruns;
};

struct SpuRegisterInfo {
    u16 ctrl;
    u16 main_l, main_r;
    u32 kon, koff;
    u32 pmon, non, eon;
    u32 endx;
    u32 active_mask;
    u8 irq_flag;
    u8 reverb_enable;
    u32 reverb_base;
    u32 irq_address;
    u32 reverb_pos;
    u32 capture_pos;
    u16 noise_level;
    u64 sweep_mask;  // bit 2n: voice n left in sweep mode, bit 2n+1: right
    u32 main_sweep;  // bit 0 left, bit 1 right
};

struct SpuVoiceInfo {
    s32 active;
    u16 vol_l, vol_r, pitch, start, adsr_lo, adsr_hi, loop;
    u32 cur_addr;
    u32 repeat_addr;
    u8 flags;
    u8 sample_idx;
    u16 phase;
    s16 env;
    u8 env_phase;
    u16 vol_cur_l, vol_cur_r;
};

u64 spu_event_count();
u32 spu_events_copy(SpuEvent* out, u32 n);
void spu_events_clear();
void spu_get_status(SpuStatus* out);
void spu_get_registers(SpuRegisterInfo* out);
void spu_voice_info(u32 voice, SpuVoiceInfo* out);
u32 spu_ram_copy(u32 address, u8* out, u32 length);
